#pragma once
#include "oxcore/app/other.h"
