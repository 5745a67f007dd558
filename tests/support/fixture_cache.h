// What the ffmpeg and ffprobe command lines make for the tests, kept for the rest of a
// ctest run: each test is a process of its own, many make the same clips, and every
// ffmpeg start loads over a hundred shared libraries.
//
// The directory is $PELMORA_TEST_FIXTURE_CACHE; ctest names it for every test and empties
// it before the first, so nothing outlives the run. A test program run by hand, without
// the variable, keeps nothing and runs every command.
#pragma once

#include <string>

namespace pelmora::testing {

// The key of `program` run with `arguments` (a shell word list): the words, with every
// word that names an existing file replaced by a digest of the file's bytes, and `output`
// (the file the command writes; empty for none) by its extension alone, so that the same
// command on the same bytes finds what another test made. Empty when nothing is kept or
// when `output` is not a file one key can stand for.
std::string FixtureKey(const std::string& program, const std::string& arguments,
                       const std::string& output);

// Copies the file kept under `key` to `path`; false when there is none.
bool FetchFixture(const std::string& key, const std::string& path);
// Keeps a copy of `path` under `key`, for the next test that asks; a key already kept by
// another test at the same time is replaced whole, never seen half written.
void KeepFixture(const std::string& key, const std::string& path);

// The same for what a command printed.
bool FetchFixtureText(const std::string& key, std::string* text);
void KeepFixtureText(const std::string& key, const std::string& text);

}  // namespace pelmora::testing
