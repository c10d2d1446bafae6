// Where the page may save files: the Downloads folder the desktop names,
// and whether a folder is synced away by a file-sync service.
#include <gtest/gtest.h>

#include "memory/export_check.h"
#include "shell/user_dirs.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

TEST(DownloadsFolder, TheUserDirsFileNamesItElseHomeDownloads) {
    using tolvar::shell::user_dirs::download_dir_in;
    using tolvar::shell::user_dirs::downloads_folder;
    const fs::path home = "/home/ann";
    // $HOME is replaced by the given home, so the first case yields /home/ann/Hämtade filer, while
    // an absolute path stays as written. Leading blanks and a carriage return at the line's end
    // are accepted, and an escaped quote becomes a plain one. A relative path gives no folder,
    // quoted or not.
    const struct {
        std::string_view text;
        std::optional<fs::path> folder;
    } cases[] = {
        {"# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Hämtade filer\"\n", home / "Hämtade filer"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"/data/dl\"\r\n", fs::path("/data/dl")},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"\n", home / "a \"b\""},
        {"XDG_DOWNLOAD_DIR=relative\nXDG_DOWNLOAD_DIR=\"dl\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(download_dir_in(c.text, home), c.folder) << c.text;

    TempDir dir;
    const fs::path user = dir.path() / "user";
    fs::create_directories(user / ".config");
    // An empty second argument means that the .config folder under the given home is used, as the
    // last case below shows.
    EXPECT_EQ(downloads_folder(user, {}), std::nullopt) << "no file and no ~/Downloads";
    fs::create_directory(user / "Downloads");
    EXPECT_EQ(downloads_folder(user, {}), user / "Downloads");
    fs::create_directory(user / "Nedladdat");
    fs::create_directory(dir.path() / "conf");
    write_file(dir.path() / "conf" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Nedladdat\"\n");
    // The file's folder wins although Downloads exists as well.
    EXPECT_EQ(downloads_folder(user, dir.path() / "conf"), user / "Nedladdat") << "XDG_CONFIG_HOME is read";
    write_file(user / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n");
    // Downloads still exists here but is not used: once the file names a folder, there is no
    // falling back.
    EXPECT_EQ(downloads_folder(user, {}), std::nullopt) << "a named folder that does not exist is none";
}

TEST(CloudFolder, KnownNamesAndFuseOrNetworkMountsCountAsSynced) {
    using namespace tolvar::memory::export_check;
    EXPECT_TRUE(named_as_synced("/home/ann/Dropbox/exports"));
    // The service's name need not be the whole folder name.
    EXPECT_TRUE(named_as_synced("/home/ann/OneDrive - Work"));
    EXPECT_TRUE(named_as_synced("/Users/ann/Library/Mobile Documents/com~apple~CloudDocs"));
    EXPECT_FALSE(named_as_synced("/home/ann/Documents"));

    // Lines in the layout of Linux's mountinfo: the fifth field is the mount point, and the file
    // system type follows the lone dash. A blank in a path is written as \040.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:40 / /home/ann/gdrive rw,nosuid shared:20 - fuse.rclone gdrive: rw,user_id=1000\n"
        "41 22 0:41 / /mnt/share rw master:3 - nfs4 server:/export rw\n"
        "42 22 8:17 / /media/usb rw - fuseblk /dev/sdb1 rw\n"
        "43 22 0:43 / /home/ann/with\\040space rw - cifs //nas/x rw\n"
        "44 41 0:44 / /mnt/share/local rw - tmpfs tmpfs rw\n";
    // The deepest mount that holds the path decides: /mnt/share/local/y is tmpfs although
    // /mnt/share is nfs4. Whole path parts are compared, so /home/ann/gdrivex belongs to / and not
    // to gdrive. A fuseblk mount counts as local, unlike fuse.rclone.
    const struct {
        fs::path path;
        std::string type;
        bool remote;
    } cases[] = {
        {"/home/ann/Downloads", "ext4", false},
        {"/home/ann/gdrive/x", "fuse.rclone", true},
        {"/home/ann/gdrivex", "ext4", false},
        {"/mnt/share", "nfs4", true},
        {"/mnt/share/local/y", "tmpfs", false},
        {"/media/usb/z", "fuseblk", false},
        {"/home/ann/with space/a", "cifs", true},
    };
    for (const auto& c : cases) {
        auto type = mount_type(table, c.path);
        ASSERT_TRUE(type) << c.path;
        EXPECT_EQ(*type, c.type) << c.path;
        EXPECT_EQ(is_remote_type(*type), c.remote) << c.path;
    }
    EXPECT_EQ(mount_type("garbage line\n", "/x"), std::nullopt);

    // This machine's own table: a fresh temporary folder is local, also before it exists.
    TempDir dir;
    EXPECT_FALSE(destination_is_cloud_synced(dir.path()));
    EXPECT_FALSE(destination_is_cloud_synced(dir.path() / "not" / "yet"));
    // This folder was never created and lies on the same local disk, so its name alone makes it
    // count as synced.
    EXPECT_TRUE(destination_is_cloud_synced(dir.path() / "Dropbox"));
}

}  // namespace
}  // namespace tolvar::testing
