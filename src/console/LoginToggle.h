#pragma once

#include <cstdint>

namespace qm {

class Connection;
class RunLog;
class ScriptRunner;
class TrackingStore;
class WindowOps;

// What the login button's handler works on; all owned by the main window.
struct LoginContext {
    WindowOps& window;
    RunLog& log;
    Connection& DBConn;
    ScriptRunner& tQuillmark;  // holds the bootstrap script
    TrackingStore& store;      // reads the recorded release version through qry1
    int32_t& DbPatchVersion;
};

// btnLoginClick: logs out when the login flag is set, otherwise checks the inputs, connects,
// runs the bootstrap and reads the recorded release version. A connect failure is logged; a
// bootstrap or version query failure leaves the function.
void loginToggle(LoginContext& ctx);

}  // namespace qm
