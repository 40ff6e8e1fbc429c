// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // `name` in the folder, joined with the platform's separator.
    std::string File(const std::string& name) const;

private:
    std::string path_;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string ReadText(const std::string& path);
bool FileExists(const std::string& path);

// Sets (or, with nullptr, removes) an environment variable of this process.
void SetEnvironment(const std::string& name, const char* value);
