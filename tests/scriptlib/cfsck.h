// Test oracle: checks a container file's invariants from its raw bytes, independently of the
// library. Returns the problems found (empty when consistent).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct cfsck_options {
    bool allow_leaks = false; // blocks or cnodes marked in use that nothing refers to (after a crash)
    bool allow_unnamed = false; // cnodes with more links than names (blocks must all be held)
};

std::vector<std::string> cfsck(const std::string& path, cfsck_options opt = {});

// Raw helpers for tests.
std::vector<uint8_t> read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
uint32_t le32(const std::vector<uint8_t>& b, size_t off);
uint16_t le16(const std::vector<uint8_t>& b, size_t off);
void set_le32(std::vector<uint8_t>& b, size_t off, uint32_t v);
void set_le16(std::vector<uint8_t>& b, size_t off, uint16_t v);
// Number of set bits in the block bitmaps of all groups.
uint32_t count_used_blocks(const std::string& path);
// Byte offset of cnode `number`'s 128 bytes in the file.
size_t cnode_offset(const std::vector<uint8_t>& img, uint32_t number);

// What a reader written from the format alone sees: every path from the root, directories with
// a trailing "/" (value "<dir>"), files with their bytes as stored; "<unreadable>" where a block
// lies outside the container. Directory records are listed as the format's listing rule gives
// them (every record that holds its name counts, whatever its cnode).
std::map<std::string, std::string> cfs_tree(const std::string& path);
