#pragma once

// The process's one transport, made at the first use with the settings that
// the environment holds at that moment (after the .env file was loaded).

#include "feed/transport.h"

namespace dbupdate::feed {

// Never destroyed: idle connections are dropped by the process exit.
Transport& process_transport();

}  // namespace dbupdate::feed
