// Process entry: the host with its normal time-outs towards the agent.
#include "host/host_main.hpp"

int main() { teskel::host::run_host({}); }
