// The service catalog lives with the configuration; this name stays for its users.
#pragma once

#include "kavri/config/service_catalog.h"
