// libclamav as the engine adapter configures it, for the benchmarks that set the
// product's scans beside the bare engine's on the same objects.
#pragma once

#include <clamav.h>

#include <string>

namespace bench {

// An engine with the adapter's limits on the bases in `bases`, its temporary files in
// `temp`; null when the bases do not load or compile.
inline cl_engine* BareClamavEngine(const std::string& bases, const std::string& temp) {
    static const bool initialized = cl_init(CL_INIT_DEFAULT) == CL_SUCCESS;
    if (!initialized) return nullptr;
    cl_engine* e = cl_engine_new();
    cl_engine_set_num(e, CL_ENGINE_MAX_FILESIZE, 100ll << 20);
    cl_engine_set_num(e, CL_ENGINE_MAX_SCANSIZE, 400ll << 20);
    cl_engine_set_num(e, CL_ENGINE_MAX_RECURSION, 17);
    cl_engine_set_num(e, CL_ENGINE_MAX_FILES, 10000);
    cl_engine_set_num(e, CL_ENGINE_MAX_SCANTIME, 120000);
    cl_engine_set_str(e, CL_ENGINE_TMPDIR, temp.c_str());
    unsigned sigs = 0;
    if (cl_load(bases.c_str(), e, &sigs, CL_DB_STDOPT) != CL_SUCCESS ||
        cl_engine_compile(e) != CL_SUCCESS) {
        cl_engine_free(e);
        return nullptr;
    }
    return e;
}

// The scan options the adapter scans with.
inline cl_scan_options BareClamavOptions() {
    cl_scan_options opts{};
    opts.general = CL_SCAN_GENERAL_HEURISTICS;
    opts.parse = ~0u;
    opts.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX |
                     CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
    return opts;
}

}  // namespace bench
