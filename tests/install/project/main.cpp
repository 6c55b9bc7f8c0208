// A program of somebody else's: reads a picture of its own making and stores the text, and the picture.

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvex/io/operations.hpp>
#include <orvex/ocr/ocr.hpp>

int main() {
    cv::Mat picture(80, 400, CV_8UC3, cv::Scalar::all(255));
    cv::putText(picture, "HELLO", {20, 60}, cv::FONT_HERSHEY_DUPLEX, 2, cv::Scalar::all(0), 3);
    cv::imwrite("hello.png", picture);
    orvex::operations::save_to_txt_file("small.txt", orvex::ocr::Small().read(picture));
    orvex::operations::save_to_txt_file("medium.txt", orvex::ocr::Medium().read(picture));
}
