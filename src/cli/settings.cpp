// The settings table: the one list of every variable the service reads. The README's table
// holds the same rows, and a test holds both against each other and against the sources.
#include "src/cli/cli.h"

namespace src::cli {

namespace {

// The host a build falls back on, chosen when it is configured.
#define TALVERO_HOST_DEFAULT TALVERO_DEFAULT_HOST " (CMake cache variable TALVERO_DEFAULT_HOST)"

constexpr Setting table[] = {
    {"TALVERO_HOST", "server host of the deployment (database and user-data service)",
     TALVERO_HOST_DEFAULT},
    {"TALVERO_DB_PASSWORD / TALVERO_DB_PASSWORD_FILE",
     "database password, or a file holding it (the file wins; one trailing newline dropped)",
     "empty"},
    {"TALVERO_DB_PORT", "database port", "3306"},
    {"TALVERO_PORT", "listen port; 0 takes a free port and logs listening on :<port>", "8081"},
    {"TALVERO_USER_DATA_URL", "the whole user-data endpoint",
     "http://$TALVERO_HOST/api/sign/user_data"},
    {"TALVERO_READ_HEADER_TIMEOUT", "seconds allowed for receiving a request header", "60"},
    {"TALVERO_IDLE_TIMEOUT",
     "seconds an idle keep-alive connection may wait, and a client has to take each piece of an "
     "answer (one that reads too slowly or not at all loses the connection)",
     "300"},
    {"TALVERO_CURL_TIMEOUT", "seconds one outbound call may take as a whole", "60"},
    {"TALVERO_STDOUT_TIMEOUT",
     "seconds (fractions allowed) a print to standard output, or a log line to standard error, "
     "waits for a stream that takes nothing before it is dropped",
     "1"},
    {"TALVERO_CURL_MAX_BODY", "largest outbound answer body held in memory, in bytes", "67108864"},
    {"TALVERO_CURL_MEMORY_BUDGET",
     "largest sum of the answer bytes that all outbound calls in flight hold at once, in bytes",
     "268435456"},
    {"TALVERO_SHUTDOWN_TIMEOUT",
     "seconds the shutdown after SIGTERM or SIGINT waits for the requests in flight before it "
     "cuts them",
     "30"},
    {"TALVERO_ADMIN_ADDR",
     "address (host:port) of the health, readiness and metrics listener; port 0 takes a free "
     "one, an empty host every address",
     "off"},
};

#undef TALVERO_HOST_DEFAULT

}  // namespace

std::span<const Setting> Settings() { return table; }

}  // namespace src::cli
