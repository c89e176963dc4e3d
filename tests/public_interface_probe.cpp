// Compiled only by the test PublicInterface.HidesTheInternalHeaders, which expects the
// second include to fail: a target linking korvun::edge finds the public header and no
// header of edge/internal/. The blank line between the two keeps clang-format, which
// sorts the includes of a block, from swapping them.

#include "edge/korvun.h"

#include "edge/internal/url.h"
