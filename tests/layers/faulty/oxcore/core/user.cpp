#include "oxcore/app/allowed.h"
#include "oxcore/app/other.h"
#include "oxcore/core/missing.h"
