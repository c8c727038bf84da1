// kivcam built without OpenCV (a build whose C++ library OpenCV's cannot link with): real input
// and output are refused as setup errors.

#include <ostream>

#include "tools/kivcam/FrameSource.h"
#include "tools/kivcam/FrameWriter.h"

namespace kiv::kivcam {

std::unique_ptr<FrameSource> FrameSource::open(const std::string& path, bool /*loop*/,
                                               std::ostream& err) {
    err << "kivcam run: --input " << path
        << ": this kivcam was built without OpenCV (KIV_WITH_OPENCV=OFF), so it reads no images\n";
    return nullptr;
}

std::unique_ptr<FrameWriter> FrameWriter::open(const Options& options,
                                               const std::vector<FrameLedger::Stream>& /*streams*/,
                                               std::ostream& err) {
    err << "kivcam run: --output " << options.dir
        << ": this kivcam was built without OpenCV (KIV_WITH_OPENCV=OFF), so it writes no images\n";
    return nullptr;
}

}  // namespace kiv::kivcam
