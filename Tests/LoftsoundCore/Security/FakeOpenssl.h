#pragma once

#include "TempFolder.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

// A stand-in for the `openssl` tool: a shell script that records every argument list it gets into
// "calls.log" beside itself, fails (status 3, a line on standard error) when its first two arguments
// equal the text of "fail-on", and otherwise hands the call to the real tool.
class FakeOpenssl {
public:
    explicit FakeOpenssl(const std::filesystem::path& folder,
                         const std::string& realTool = "/usr/bin/openssl")
        : folder_(folder), script_(folder / "openssl") {
        std::filesystem::create_directories(folder);
        std::ofstream(script_)
            << "#!/bin/sh\n"
               "here=$(dirname \"$0\")\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$here/calls.log\"\n"
               "echo '--end--' >> \"$here/calls.log\"\n"
               "if [ -f \"$here/fail-on\" ] && [ \"$1 $2\" = \"$(cat \"$here/fail-on\")\" ]; then\n"
               "  echo \"fake failure of $1\" >&2; exit 3\n"
               "fi\n"
               "exec "
            << realTool << " \"$@\"\n";
        ::chmod(script_.c_str(), 0755);
    }

    const std::filesystem::path& path() const { return script_; }
    void failOn(const std::string& firstTwoArguments) const {
        std::ofstream(folder_ / "fail-on") << firstTwoArguments;
    }
    void clear() const {
        std::filesystem::remove(folder_ / "calls.log");
        std::filesystem::remove(folder_ / "fail-on");
    }
    // Every recorded argument list, oldest first.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> result;
        std::ifstream in(folder_ / "calls.log");
        std::vector<std::string> current;
        for (std::string line; std::getline(in, line);) {
            if (line == "--end--") {
                result.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return result;
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path script_;
};
