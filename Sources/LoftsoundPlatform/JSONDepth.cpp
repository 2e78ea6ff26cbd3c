/*
 * Scans the text once as a small state machine that tracks only string and escape state, so
 * {"a":[1,"]"]} gives 2: the bracket inside the string is skipped.
 */
#include "LoftsoundPlatform/JSONDepth.h"

#include <algorithm>

namespace loftsound {

int jsonNestingDepth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Depth rises before the comparison, so a lone "[" already counts as 1.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

} // namespace loftsound
