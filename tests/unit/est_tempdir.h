// A temporary directory for the index layer's tests, removed afterwards.
#ifndef TESTS_UNIT_EST_TEMPDIR_H
#define TESTS_UNIT_EST_TEMPDIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>

class TempDir {
  public:
    TempDir()
    {
        // mkdtemp writes the generated name over the six X characters, so the string must be
        // modifiable.
        std::string pattern = (std::filesystem::temp_directory_path() / "est-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        // The overload with an error code does not throw for file system errors, which matters
        // inside a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string sub(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

#endif
