// Loopback ports for the programs a test starts and tells where to listen.
#pragma once

namespace tolvar::testing {

// A loopback port held for as long as this lives. It comes from below the
// system's range of ephemeral ports, which no bind to port 0 and no outgoing
// connection is ever given, and is locked against every other holder on this
// machine, so it is still free when the program it was taken for binds it.
class ReservedPort {
public:
    ReservedPort();  // port() is 0 when no port could be had
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int port() const { return port_; }

private:
    int port_ = 0;
    int lock_ = -1;
};

}  // namespace tolvar::testing
