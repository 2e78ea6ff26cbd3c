// The standard edition's entry point; loftsound-plus is the same program with the event edition.
#include "LoftsoundMacKit/App/App.h"
#include "LoftsoundMacKit/Models/ModelSeams.h"
#include "LoftsoundMacKit/Panel/TraySeams.h"

int main(int argc, char** argv) {
    // The models wrap the tray, which wraps the desktop's own seams: the models are made first at
    // each launch step, and the tray's views find them made.
    const loftsound::InterfaceSeams interface = [](std::shared_ptr<loftsound::LaunchSeams> desktop) {
        auto models = std::make_shared<loftsound::ModelSeams*>(nullptr);
        auto tray = std::make_shared<loftsound::TraySeams>(
            std::move(desktop),
            [models] {
                auto* seams = *models;
                return loftsound::PanelModels{seams->audio(), seams->pairing(), seams->permissions(),
                                              seams->gala()};
            },
            [models](bool shown) { (*models)->setPairingShown(shown); });
        auto seams = std::make_shared<loftsound::ModelSeams>(tray);
        *models = seams.get();
        return std::shared_ptr<loftsound::LaunchSeams>(seams);
    };
#ifdef LOFTSOUND_EVENT_EDITION
    return loftsound::runMacApp(loftsound::Edition::gala, argc, argv, interface);
#else
    return loftsound::runMacApp(loftsound::Edition::standard, argc, argv, interface);
#endif
}
