// disk: the fraction of a file system's blocks, and of its inodes, in use (as df counts them:
// blocks reserved for root are not available). The larger of the two is the value.
#include "health/check.h"

#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>

namespace kelp6::health {
namespace {

class DiskCheck final : public Check {
  public:
    explicit DiskCheck(const CheckConfig& c) : path_(c.path), maxUsed_(c.limit) {}

    Reading measure(std::stop_token) override {
        struct statvfs s {};
        if (::statvfs(path_.c_str(), &s) != 0)
            return {Verdict::failed, std::nullopt, path_ + ": " + std::strerror(errno)};
        const double used = static_cast<double>(s.f_blocks - s.f_bfree);
        const double blocks = used + static_cast<double>(s.f_bavail);
        const double blockShare = blocks > 0 ? used / blocks : 0;
        const double inodeShare =
            s.f_files > 0 ? static_cast<double>(s.f_files - s.f_ffree) / s.f_files : 0;
        const bool inodes = inodeShare > blockShare;
        const double share = inodes ? inodeShare : blockShare;
        return {share > maxUsed_ ? Verdict::failed : Verdict::healthy, share,
                fixed(share * 100, 1) + " % of " + (inodes ? "inodes" : "blocks") + " used"};
    }
    Threshold threshold() const override {
        return {maxUsed_, "at most " + fixed(maxUsed_ * 100, 1) + " % used"};
    }

  private:
    std::string path_;
    double maxUsed_;
};

} // namespace

std::unique_ptr<Check> makeDiskCheck(const CheckConfig& c) {
    return std::make_unique<DiskCheck>(c);
}

} // namespace kelp6::health
