#include "server/logger.h"
