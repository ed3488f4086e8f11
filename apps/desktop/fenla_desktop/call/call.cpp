#include "fenla_desktop/call/call.h"
