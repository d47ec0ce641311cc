#pragma once
#include "oxcore/app/loop.h"
