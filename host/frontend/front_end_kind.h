// SPDX-License-Identifier: Apache-2.0
// front_end_kind.h - one kind of front end as plc-host knows it: the
// options it adds to the command line and the factory of its front end.
//
// Each front end's folder defines one, returned by
// plc_host::<folder>::front_end_kind(); the table of those built is written
// by the build (host/CMakeLists.txt, one plc_host_front_end() line each)
// into front_end_table.cpp, and plc-host goes through it in that order:
// options first, then, once the session and the program slot are made, one
// make() each.
#pragma once

#include "host/frontend/front_end.h"

#include <memory>
#include <vector>

namespace CLI {
class App;
}

namespace plc_host {

class FrontEndKind {
public:
    virtual ~FrontEndKind() = default;
    // Adds its options; their values stay in the kind until make().
    virtual void register_options(CLI::App &app) = 0;
    // Its front end for this run, nullptr when the options do not ask for
    // it. Made before the session starts: bad input is refused with a
    // HostError (BadInput) while nothing runs yet. A front end that serves
    // something a new build must fit registers a swap check with
    // context.program here.
    virtual std::unique_ptr<FrontEnd> make(HostContext &context) = 0;
};

// The table: every front end built, in the order they are made.
std::vector<std::unique_ptr<FrontEndKind>> front_end_kinds();

} // namespace plc_host
