// The hub answers kept in tests/fixtures/hub, read with their placeholders
// filled: "@sha256:NAME@" becomes the SHA-256 of the file NAME and
// "\"@size:NAME@\"" its size, for the files a test (or the fake hub) made.
#pragma once

#include <map>
#include <string>

namespace tolvar::testing {

std::string hub_fixture_path(const std::string& name);
// The fixture text with the digests and sizes of `files` (name → bytes) put
// in; placeholders of files not given get a digest of zeros and size 1.
std::string hub_fixture(const std::string& name, const std::map<std::string, std::string>& files = {});
std::string sha256_hex(const std::string& bytes);

}  // namespace tolvar::testing
