// The update worker in the page: started once by the core worker's script, it runs passes for
// as long as the page is open. Between passes it takes the page's Update and Stop.
#include <emscripten.h>

#include "cli/request_trace.h"
#include "update/update_worker.h"
#include "web/core/page_clock.h"
#include "web/core/page_host.h"
#include "web/core/page_port.h"

using namespace tolvane;

extern "C" EMSCRIPTEN_KEEPALIVE void tv_core_run() {
    static web::PagePort port;
    static cli::RequestTrace trace(port);
    static web::PageHost host(port, trace);
    static web::PageClock clock;
    static UpdateWorker worker(host, clock);
    for (;;) {
        host.TakeRequest();
        worker.RunPass();
    }
}
