// The reading half of a restore: the archive's JSON entries read into the
// records of restore.h, before anything is written.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "backup/restore.h"

namespace tolvar::backup::restore {

// The archive's JSON entries read (by file name), or the restore's sentence.
Result<BackupRead> read_backup_files(const std::map<std::string, std::string, std::less<>>& files, bool marker);

}  // namespace tolvar::backup::restore
