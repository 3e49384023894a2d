// File names on Windows: a UTF-8 name reaches the file of the same UTF-16 name; a name that is
// not valid UTF-8 names no file (a lenient conversion would turn its bad bytes into U+FFFD and
// reach some other file); the cut of a text file's name to 255 UTF-16 code units keeps
// surrogate pairs whole.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/os.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

class WindowsNamesTest : public testing::Test {
 protected:
  void SetUp() override {
    directory_ =
        fs::temp_directory_path() / ("vantrel-names-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(directory_);
    previous_ = fs::current_path();
    fs::current_path(directory_);  // the names below are relative, so their length is known
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }
  // Creates an empty file under its UTF-16 name, the platform not involved.
  static void Create(const std::wstring& name) { std::ofstream(fs::path(name)).put('x'); }

  fs::path directory_;
  fs::path previous_;
};

struct NameCase {
  const char* why;
  const char* utf8;
  const wchar_t* utf16;
};

TEST_F(WindowsNamesTest, ValidNamesReachTheFileOfTheSameName) {
  const NameCase cases[] = {
      {"ASCII", "plain.txt", L"plain.txt"},
      {"two-byte sequence", "caf\xC3\xA9.txt", L"caf\u00E9.txt"},
      {"three-byte sequence", "\xE2\x82\xAC.txt", L"\u20AC.txt"},
      {"four-byte sequence: a surrogate pair", "\xF0\x9F\x98\x80.txt", L"\U0001F600.txt"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.why);
    os::Handle handle;
    ASSERT_EQ(os::OpenForAppending(c.utf8, handle), 0);
    os::Close(handle);
    EXPECT_TRUE(fs::exists(fs::path(c.utf16)));
    EXPECT_TRUE(os::RegularFileExists(c.utf8));
    ASSERT_EQ(os::OpenForReading(c.utf8, handle), 0);
    os::Close(handle);
    EXPECT_TRUE(os::RemoveFile(c.utf8));
    EXPECT_FALSE(fs::exists(fs::path(c.utf16)));
  }
}

// The name a lenient conversion makes of `utf8`: each bad sequence becomes U+FFFD.
std::wstring LenientName(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

TEST_F(WindowsNamesTest, InvalidUtf8NamesNoFileEvenWhereItsReplacementWould) {
  const struct {
    const char* why;
    std::string utf8;
  } cases[] = {
      {"a continuation byte alone", "a\x80z"},
      {"a byte that UTF-8 never uses", "a\xFFz"},
      {"a sequence cut short at the end", "a\xE2\x82"},
      {"an overlong form of '/'", "a\xC0\xAFz"},
      {"a surrogate written in UTF-8", "a\xED\xA0\x80z"},
      {"beyond U+10FFFF", "a\xF4\x90\x80\x80z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::wstring lenient = LenientName(c.utf8);
    Create(lenient);
    EXPECT_FALSE(os::RegularFileExists(c.utf8));
    for (auto open : {os::OpenForReading, os::OpenForAppending}) {
      os::Handle handle;
      int code = open(c.utf8, handle);
      if (code == 0) os::Close(handle);
      EXPECT_EQ(code, 2);  // File not found
    }
    EXPECT_FALSE(os::RemoveFile(c.utf8));
    EXPECT_TRUE(fs::exists(fs::path(lenient)));  // untouched
    fs::remove(fs::path(lenient));
  }
}

TEST_F(WindowsNamesTest, TheCutTo255CodeUnitsNeverSplitsASurrogatePair) {
  // The name counts as a whole, directories included: a directory of 125 units and the
  // separator leave 129 units for the file's own name, within what a file name may hold.
  const std::wstring folder(125, L'd');
  fs::create_directory(fs::path(folder));
  const std::string prefix = std::string(125, 'd') + "\\";
  const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600: two code units
  const struct {
    const char* why;
    std::string utf8;
    std::wstring kept;  // the file's own name after the cut
  } cases[] = {
      {"a pair across the cut is left out whole", prefix + std::string(128, 'n') + pair + "tail",
       std::wstring(128, L'n')},
      {"a pair that ends at the cut is kept whole", prefix + std::string(127, 'm') + pair + "tail",
       std::wstring(127, L'm') + L"\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    os::Handle handle;
    ASSERT_EQ(os::OpenForAppending(c.utf8, handle), 0);
    os::Close(handle);
    std::wstring found;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(folder)))
      found = entry.path().filename().wstring();
    EXPECT_TRUE(found == c.kept) << "file name of " << found.size() << " code units";
    fs::remove(fs::path(folder) / fs::path(c.kept));
  }
}

}  // namespace
