// Stand-ins until the provision and clone commands land.
#include "strovo/commands.h"

namespace strovo {

Status cmdProvision(const Args&) { return Error("noch nicht verf\u00fcgbar"); }
Status cmdClone(const Args&) { return Error("noch nicht verf\u00fcgbar"); }

}  // namespace strovo
