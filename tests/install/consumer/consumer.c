/* Calls each installed deliverable once: chromisk blurs a plane, framewell formats a log line and
 * counts cameras, and the node runtime's way into the plug-in (dlopen, HZM_initPlugin) registers
 * its node types. */
#include <dlfcn.h>
#include <stdio.h>

#include "chromisk/chromisk.h"
#include "framewell/framewell.h"
#include "pallidex/RuntimeRecords.h"

/* Set by on_log and checked by main after log_warn; zero there means the framewell callback was
   not reached. */
static int logged;
/* Counts node types whose record has both createNode and getNodeSpec; use_plugin returns it, and
   it is never reset between calls. */
static int registered;

static int on_log(int level, const char* text) {
    /* This assigns rather than accumulates, so only the most recent call decides the flag. */
    logged = level == 30 && text[0] == 'c';
    return 0;
}

static void plugin_log(const char* file, int32_t line, const char* message) {
    fprintf(stderr, "pallidex log: %s:%d %s\n", file, (int)line, message);
}

static uint64_t plugin_seed(void) {
    return 42;
}

static int32_t register_type(const char* name, HZM_NodeTypeRecord* record) {
    (void)name;
    /* The bool adds 1 per complete record. A null record or a missing function adds 0, yet
       registration still reports success. */
    registered += record && record->createNode && record->getNodeSpec;
    return 0;
}

static int use_plugin(const char* path) {
    void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        fprintf(stderr, "pallidex: %s\n", dlerror());
        return -1;
    }
    HZM_InitPluginFunction init;
    *(void**)&init = dlsym(plugin, "HZM_initPlugin");
    /* Zero-initialised so every service not set below is null when the plug-in sees it. */
    HZM_PlatformServices services = {0};
    services.log = services.logTrace = services.logWarning = services.logError = plugin_log;
    services.seed = plugin_seed;
    services.registerNodeType = register_type;
    /* A missing HZM_initPlugin symbol, or an init that returns null, leaves deinit null, and that
       counts as a failure below. */
    HZM_DeinitFunction deinit = init ? init(&services) : NULL;
    int ok = deinit && deinit() == 0;
    /* The plug-in's deinit has already run on the line before, while its code was still mapped. */
    dlclose(plugin);
    if (!ok) fprintf(stderr, "pallidex: HZM_initPlugin failed\n");
    return ok ? registered : -1;
}

int main(int argc, char** argv) {
    float plane[9] = {0, 0, 0, 0, 9, 0, 0, 0, 0};
    /* A 3x3 plane holds a single 9 at its centre. After blurring, some of that value must spread
       to the neighbours, so the centre ends strictly between 0 and 9. */
    if (applyGaussianBlur(plane, 3, 3, 3, 1, 1.0f, 3) != 0 || !(plane[4] > 0 && plane[4] < 9)) {
        fprintf(stderr, "chromisk: blur failed\n");
        return 1;
    }
    log_warn(on_log, "consumer %d", 1);
    if (!logged || get_local_camera_count() < 0) {
        fprintf(stderr, "framewell: log callback not reached\n");
        return 1;
    }
    int types = 0;
    /* The plug-in path is optional. Without it types stays 0 and only chromisk and framewell are
       checked. */
    if (argc > 1 && (types = use_plugin(argv[1])) < 0) return 1;
    printf("consumer: chromisk, framewell and pallidex reached (%d node types, %d bytes in a platform-services "
           "record)\n",
           types, (int)sizeof(HZM_PlatformServices));
    return 0;
}
