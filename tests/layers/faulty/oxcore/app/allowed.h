#pragma once
#include "oxcore/core/base.h"
