// A fresh temporary folder per test, removed at the end.
#pragma once
#include <string>
#include <vector>

class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    // Writes a file below the folder, creating its folders.
    void write(const std::string& rel, const void* data, size_t size) const;
    void write(const std::string& rel, const std::string& text) const { write(rel, text.data(), text.size()); }

private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Runs a program with arguments (no shell); returns its exit code and, if asked, its output
// (standard output and error). A child still running after 60 s is killed (a guard against a
// hang, not a speed check) and gives -2; a child that cannot start or ends by a signal gives -1.
int run_program(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr);
int run_program(const std::string& program, const std::initializer_list<std::string>& args,
                std::string* output = nullptr);
