// Windows-only checks of the platform seam: file attributes, drive roots and
// the program path as the system reports them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;

TEST(WindowsAttributes, HideSetsHiddenAndSystemOnFilesAndFolders) {
  fs::path dir = fs::temp_directory_path() / L"strovo-attr-\u00e4\u00f6\u00fc";
  fs::remove_all(dir);
  fs::create_directories(dir / L".trelk");
  fs::path file = dir / L"autorun.inf";
  { std::ofstream(file) << "[autorun]\r\n"; }
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);

  for (const fs::path& p : {file, dir / L".trelk"}) {
    DWORD before = GetFileAttributesW(p.c_str());
    ASSERT_TRUE(platform::HideFile(p).ok()) << p;
    DWORD after = GetFileAttributesW(p.c_str());
    EXPECT_EQ(after & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
    // What was set before stays set.
    EXPECT_EQ(after & before & ~DWORD{FILE_ATTRIBUTE_NORMAL}, before & ~DWORD{FILE_ATTRIBUTE_NORMAL}) << p;
    // Twice is fine.
    EXPECT_TRUE(platform::HideFile(p).ok());
  }
  EXPECT_TRUE(GetFileAttributesW((dir / L".trelk").c_str()) & FILE_ATTRIBUTE_DIRECTORY);

  auto missing = platform::HideFile(dir / L"nicht-da");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("nicht-da"), std::string::npos);

  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(dir);
}

TEST(WindowsAttributes, ReplacingAHiddenFileKeepsItHidden) {
  fs::path p = fs::temp_directory_path() / L"strovo-attr-hidden.txt";
  { std::ofstream(p) << "alt"; }
  ASSERT_TRUE(platform::HideFile(p).ok());
  auto f = platform::File::Create(p, 0644);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(fs::file_size(p), 0u);
  EXPECT_TRUE(GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove(p);
}

TEST(WindowsPaths, DriveRootsAndUtf8) {
  // A drive root is its own parent and joins without a doubled separator.
  fs::path root = platform::PathFromUtf8("C:\\");
  EXPECT_EQ(root.parent_path(), root);
  EXPECT_EQ(platform::PathToUtf8(root / ".trelk"), "C:\\.trelk");
  EXPECT_TRUE(fs::is_directory(root));
  // Narrow text is UTF-8 both ways, never the ANSI code page.
  fs::path p = platform::PathFromUtf8("C:\\Stick \xc3\xa4\xe2\x80\x94");
  EXPECT_EQ(p.native(), std::wstring(L"C:\\Stick \u00e4\u2014"));
  EXPECT_EQ(platform::PathToUtf8(p), "C:\\Stick \xc3\xa4\xe2\x80\x94");

  auto prog = platform::ProgramPath();
  ASSERT_TRUE(prog.ok());
  EXPECT_EQ(prog->extension(), L".exe");
  EXPECT_TRUE(prog->has_root_name());
}

}  // namespace
