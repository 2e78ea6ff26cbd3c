// The standard edition's entry point; loftsound-plus is the same program with the event edition.
#include "LoftsoundMacKit/App/App.h"
#include "LoftsoundMacKit/Models/ModelSeams.h"

int main(int argc, char** argv) {
    const loftsound::InterfaceSeams interface = [](std::shared_ptr<loftsound::LaunchSeams> desktop) {
        return std::make_shared<loftsound::ModelSeams>(std::move(desktop));
    };
#ifdef LOFTSOUND_EVENT_EDITION
    return loftsound::runMacApp(loftsound::Edition::gala, argc, argv, interface);
#else
    return loftsound::runMacApp(loftsound::Edition::standard, argc, argv, interface);
#endif
}
