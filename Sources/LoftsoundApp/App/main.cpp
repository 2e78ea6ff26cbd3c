// The standard edition's entry point; loftsound-plus is the same program with the event edition.
#include "LoftsoundApp/App/ApplicationLaunch.h"
#include "LoftsoundMacKit/App/App.h"

int main(int argc, char** argv) {
#ifdef LOFTSOUND_EVENT_EDITION
    const loftsound::Edition& edition = loftsound::Edition::gala;
#else
    const loftsound::Edition& edition = loftsound::Edition::standard;
#endif
    return loftsound::runMacApp(edition, argc, argv, [](bool headless) {
        return std::make_shared<loftsound::ApplicationLaunch>(headless);
    });
}
