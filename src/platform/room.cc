// The check before writing: free space and the file system's largest file.
#include "common/format.h"
#include "platform/file.h"
#include "platform/system.h"

namespace platform {

// Tests the final size against the per-file limit before testing the growth against the free
// space, so a file that fails both is reported as TooLarge, not NoSpace.
strovo::Status CheckRoom(const fs::path& file, std::int64_t grow, std::int64_t finalSize) {
  const MediumRoom room = RoomOn(file);
  const std::string name = PathToUtf8(file);
  // A negative maxFile skips this test, and a size equal to the limit passes.
  if (room.maxFile >= 0 && finalSize > room.maxFile) {
    std::string limit = room.maxFile == kFat32MaxFile ? "4 GiB \u2212 1 Byte" : strovo::HumanBytes(room.maxFile);
    return strovo::Error(strovo::Format("Die Datei %s würde %s groß; das Dateisystem %s erlaubt höchstens %s je "
                                        "Datei (%s zu viel).",
                                        {name, strovo::HumanBytes(finalSize), room.fileSystem, limit,
                                         strovo::HumanBytes(finalSize - room.maxFile)}),
                         strovo::SysKind::TooLarge);
  }
  // Only the added bytes count here: with 100 free, a grow of 150 reports 50 missing, while zero
  // or negative growth passes even at 0 free. A negative free skips the test.
  if (room.free >= 0 && grow > room.free) {
    return strovo::Error(strovo::Format("Nicht genug Platz auf dem Datenträger für %s: es fehlen %s (nötig %s, "
                                        "frei %s).",
                                        {name, strovo::HumanBytes(grow - room.free), strovo::HumanBytes(grow),
                                         strovo::HumanBytes(room.free)}),
                         strovo::SysKind::NoSpace);
  }
  return strovo::Status::Ok();
}

}  // namespace platform
