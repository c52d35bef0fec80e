#include "display_arguments.h"

#include <string_view>

namespace clapdeck {

int keepDisplayArguments(int argc, char** argv)
{
    int kept = argc > 0 ? 1 : 0;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "-display" || name == "--display" || name == "-platform"
            || name == "--platform") {
            argv[kept++] = argv[i];
            argv[kept++] = argv[++i];
        }
    }
    argv[kept] = nullptr;
    return kept;
}

} // namespace clapdeck
