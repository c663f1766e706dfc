/*
 * Checks that open_read_only opens files inside a music folder and refuses, with EXDEV, paths that
 * lead out of it through symlinks or "..". The same cases run with and without an open folder
 * handle, and a last step swaps the folder to show that the handle, not the path, decides what is
 * opened.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "test_support.h"
#include "util/files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Each pread starts at the length gathered so far: 600 bytes arrive from offsets 0, 256 and 512,
// and the read at 600 returns 0. An error also ends the loop, leaving what was read before it.
std::string read_all(const UniqueFd& fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) out.append(buf, n);
  return out;
}

TEST(Files, AFolderHandleKeepsEveryOpenInsideTheFolderItWasTakenOn) {
  test::TempDir root;
  const fs::path music = fs::canonical(root.path()) / "music";
  fs::create_directories(music / "sub");
  fs::create_directories(root.path() / "outside");
  test::write_all(music / "a.mp3", "inside");
  test::write_all(root.path() / "outside" / "secret.mp3", "SECRET");
  fs::create_symlink(music / "a.mp3", music / "sub" / "in.mp3");
  fs::create_symlink(root.path() / "outside" / "secret.mp3", music / "out.mp3");
  // A relative link resolves from its own folder, so "../../" climbs from music/sub to the root
  // and leaves music.
  fs::create_symlink("../../outside/secret.mp3", music / "sub" / "up.mp3");

  for (const bool with_handle : {true, false}) {
    const Containment folders{with_handle ? ContainedFolder(music, open_folder_handle(music)) : ContainedFolder(music)};
    struct Case {
      fs::path path;
      const char* body;  // nullptr: refused as outside
    };
    for (const Case& c : {Case{music / "a.mp3", "inside"}, Case{music / "sub" / ".." / "a.mp3", "inside"},
                          Case{music / "sub" / "in.mp3", "inside"}, Case{music / "out.mp3", nullptr},
                          Case{music / "sub" / "up.mp3", nullptr},
                          Case{music / ".." / "outside" / "secret.mp3", nullptr}}) {
      // Cleared so that an EXDEV seen below can't be left over from an earlier case.
      errno = 0;
      const UniqueFd fd = open_read_only(c.path, folders);
      if (c.body) {
        ASSERT_TRUE(fd) << c.path << " handle " << with_handle;
        EXPECT_EQ(read_all(fd), c.body) << c.path;
      } else {
        EXPECT_FALSE(fd) << c.path << " handle " << with_handle;
        EXPECT_EQ(errno, EXDEV) << c.path << " handle " << with_handle;
      }
    }
  }

  // The folder swapped for another after its handle was taken: opens still walk from the
  // folder that was scanned, never from what now stands at its path.
  const Containment fixed{ContainedFolder(music, open_folder_handle(music))};
  // The open handle follows the renamed directory, so "inside" now lives under moved while the old
  // path holds "swapped in".
  fs::rename(music, root.path() / "moved");
  fs::create_directories(music);
  test::write_all(music / "a.mp3", "swapped in");
  const UniqueFd fd = open_read_only(music / "a.mp3", fixed);
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_all(fd), "inside");
}

}  // namespace
}  // namespace vx
