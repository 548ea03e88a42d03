/* Calls each installed deliverable once: chromisk blurs a plane, framewell formats a log line and
 * counts cameras, and the node runtime's way into the plug-in (dlopen, HZM_initPlugin) is there. */
#include <dlfcn.h>
#include <stdio.h>

#include "chromisk/chromisk.h"
#include "framewell/framewell.h"
#include "pallidex/RuntimeRecords.h"

static int logged;

static int on_log(int level, const char* text) {
    logged = level == 30 && text[0] == 'c';
    return 0;
}

int main(int argc, char** argv) {
    float plane[9] = {0, 0, 0, 0, 9, 0, 0, 0, 0};
    if (applyGaussianBlur(plane, 3, 3, 3, 1, 1.0f, 3) != 0 || !(plane[4] > 0 && plane[4] < 9)) {
        fprintf(stderr, "chromisk: blur failed\n");
        return 1;
    }
    log_warn(on_log, "consumer %d", 1);
    if (!logged || get_local_camera_count() < 0) {
        fprintf(stderr, "framewell: log callback not reached\n");
        return 1;
    }
    if (argc > 1) {
        void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!plugin || !dlsym(plugin, "HZM_initPlugin")) {
            fprintf(stderr, "pallidex: %s\n", dlerror());
            return 1;
        }
        dlclose(plugin);
    }
    printf("consumer: chromisk, framewell and pallidex reached (%d bytes in a platform-services record)\n",
           (int)sizeof(HZM_PlatformServices));
    return 0;
}
