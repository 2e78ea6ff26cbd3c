// The standard edition's entry point; loftsound-plus is the same program with the event edition.
#include "LoftsoundMacKit/App/App.h"

int main(int argc, char** argv) {
#ifdef LOFTSOUND_EVENT_EDITION
    return loftsound::runMacApp(loftsound::Edition::gala, argc, argv);
#else
    return loftsound::runMacApp(loftsound::Edition::standard, argc, argv);
#endif
}
