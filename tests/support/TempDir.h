#pragma once
// A fresh folder for one test in the system's temporary folder, removed with
// everything in it afterwards, and the reading and writing of whole files in
// it. The tests of every kind use these.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "settool-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error(std::string("cannot make a scratch folder: ") + std::strerror(errno));
        path_ = pattern;
        folder_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // As text, and as a path to build on.
    const std::string& Path() const { return path_; }
    const std::filesystem::path& Folder() const { return folder_; }

private:
    std::string path_;
    std::filesystem::path folder_;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// The whole file; "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace testsupport
