// private_network.h - move this process into a network namespace of its
// own, so that a load run's hundreds of thousands of connections and
// their TIME_WAIT sockets stay out of the machine's namespace and no
// earlier run weighs on this one.
//
// The namespace has only its loopback interface, brought up here.  With
// `no_reuse` its net.ipv4.tcp_tw_reuse is set to 0: Linux's default (2)
// lets a connect reuse a port still in TIME_WAIT on loopback alone, so 0
// is what a client sees when its daemon is on another host.  Every other
// setting is the kernel's default for a new namespace.
//
// Call it before any thread starts: a namespace is entered by the calling
// thread, and the threads it starts afterwards inherit it.  It needs
// CAP_SYS_ADMIN (root).
#pragma once

#include <string>

namespace load {

// Empty on success, else why not.
std::string enter_private_network(bool no_reuse);

} // namespace load
