// MotionDetector: one background-subtraction detector (mog2 or knn) over the
// recorder's grey pictures, restricted to the enabled zone cells, reporting
// the largest moving region. Not thread-safe; the caller serialises. The
// helper's picture loop owns one and steps it once per picture.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

#include "arguments.h"

namespace morvane::motion {

// What one picture showed.
struct Finding {
  double score = 0;   // percent of the picture covered by the largest region
  bool active = false;
  bool ready = false;
  cv::Rect box;       // that region's bounding box; empty at (0, 0) when none
};

class MotionDetector {
 public:
  // Builds the subtractor and allocates every working image once; throws
  // cv::Exception when the library fails.
  explicit MotionDetector(const DetectorArguments& args);
  MotionDetector(const MotionDetector&) = delete;
  MotionDetector& operator=(const MotionDetector&) = delete;

  // The picture step() reads next: kPictureBytes bytes, filled by the caller.
  unsigned char* picture() { return picture_.data; }

  // Learns from the picture and finds its largest moving region.
  Finding step();

 private:
  cv::Ptr<cv::BackgroundSubtractor> subtractor_;
  double minPixels_;  // smallest region area that counts as motion
  long pictures_ = 0;  // pictures stepped so far

  cv::Mat picture_;    // 8-bit grey, kHeight x kWidth, continuous
  cv::Mat zoneMask_;   // 255 in enabled cells, 0 elsewhere
  cv::Mat element_;    // 3 x 3 rectangle for the opening
  cv::Mat foreground_;
  cv::Mat labels_, stats_, centroids_;
};

}  // namespace morvane::motion
