// Moving a folder's contents to a new home without losing anything when the
// process dies half way.
//
// The entries go one by one into a staging folder beside the target
// ("<to>.moving"), each by rename(2), which is atomic: at every instant an
// entry is whole in exactly one of the two folders. When the old folder is
// empty, the staging folder is renamed to the target in one step, so the
// target either does not exist or is complete. A later call resumes an
// interrupted move from whatever it finds.
//
// Across file systems rename fails with EXDEV; the entry is then copied to
// "<staging>/<name>.moving-part", flushed to disk, renamed to its name, and
// only then removed from the old folder. An entry present in the staging
// folder under its own name is therefore always complete, and a copy of it
// still in the old folder is a leftover to delete, never a source.
//
// When the target exists already (an installer put the new program there, or
// an earlier move finished and the user made something new in the old
// place), each old entry whose name the target lacks moves straight in the
// same way, one atomic step per entry; an entry the target has too stays in
// the old folder and is reported, since overwriting could replace newer data
// with older. Names in `superseded` are the exception: the target's copy
// wins and the old one is deleted (the installed program itself). A staging
// folder left by a move cut short is merged into an existing target the same
// way before the old folder is, so that staged data is never stranded.
//
// Not safe against another process writing into either folder meanwhile; the
// caller makes sure no helper runs from the old folder.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zv::lifecycle {

struct FolderMove {
  // The names of the entries that moved in this call, sorted.
  std::vector<std::string> moved;
  // The names the target had too, left in the old folder, sorted.
  std::vector<std::string> leftBehind;
  // The target was created by this call (possibly finishing an earlier one).
  bool created = false;
};

// Moves the contents of `from` into `to`, which is created 0700 (with its
// missing parents) unless it exists. Nothing happens when `from` is missing.
// After a complete move the empty `from` is removed.
base::Result<FolderMove> MoveFolderContents(const std::string& from, const std::string& to,
                                            const std::vector<std::string>& superseded = {});

// Moves one file to `to` unless `to` exists; creates the target's folder
// (0700). Returns whether it moved. Across file systems: copy, flush, rename,
// then remove the original.
base::Result<bool> MoveFileIfAbsent(const std::string& from, const std::string& to);

}  // namespace zv::lifecycle
