// A folder of a test's own under the system's temporary folder, removed with
// everything in it when the test is done.
#ifndef NERIX_TESTS_SUPPORT_TEMPORARY_FOLDER_H
#define NERIX_TESTS_SUPPORT_TEMPORARY_FOLDER_H

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace Nerix::Test {

class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string &tag = "test") {
        std::string pattern = (std::filesystem::temp_directory_path() /
                               ("nerix-" + tag + "-" + std::to_string(getpid()) + "-XXXXXX"))
                                  .string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    // Empty when the folder could not be made.
    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace Nerix::Test

#endif
