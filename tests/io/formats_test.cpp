/*
 * Checks YAML and image sizes against what Python's libraries make of the same data. For YAML,
 * documents go both ways between this code and PyYAML, and the texts must agree byte for byte;
 * fixed cases cover what the parser accepts and refuses. For images, Pillow writes the files and
 * OpenCV states the sizes that get_image_size has to find.
 */
#include <fmt/core.h>

#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/operations.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

/// Texts that a careless writer turns into something else, in every position.
Json awkward_document() {
    Json texts = json::parse(R"([
        "no", "On", "null", "~", "", "123", "1.5", "1e5", "0x1F", "017", "1_000", "1:30", ".inf", "2026-01-02", "<<",
        "=", " lead", "trail ", "a: b", "a:", "a #b", "#", "- a", "-", "? a", "?a", "---", "[a]", "a, b", "it's", "'",
        "\"q\\", "*a", "&a", "!a", "%a", "@a", "|", "é", "😀", "\u00a0\u0085\u2028\ufeff", "two\nlines\n", "\t\u0000"])");
    // Makes texts far longer than a line, 1801 characters for "plain ", with single blanks,
    // several blanks or none at which to fold them.
    for (const char* word : {"plain ", "it's:  ", "é ", "éé", "1"}) {
        texts.push_back(text::replace_all(std::string(300, '.'), ".", word) + "0");
    }
    Json document = {{"texts", texts},
                     {"others", {1, -2, 1.0, 5e-6, 1e16, INFINITY, true, nullptr, Json::array(), Json::object()}},
                     {"nested", json::parse(R"([[1, [2, 3]], {"b": [4], "a": {"c": [{"d": 5, "e": 6}]}}])")}};
    // The same texts serve as keys, which need quoting just as values do.
    for (const auto& key : texts) {
        document["keys"][key.get<std::string>()] = key;
    }
    return document;
}

TEST(Yaml, PythonReadsBackWhatWeWriteAndWeWhatItWrites) {
    const auto document = awkward_document();
    const auto ours = test::scratch() / "ours.yaml";
    operations::save_data_to_yaml_file(ours, yaml::from_json(document));

    // Opening the file as ASCII fails unless every other character was escaped. Comparing JSON
    // texts rather than objects tells 1 from 1.0 and from true, which Python holds to be equal.
    const auto theirs = test::run_python(R"(
import json, sys, yaml
expected = json.load(open(sys.argv[1]))
found = yaml.safe_load(open(sys.argv[2], encoding="ascii"))
assert json.dumps(found, sort_keys=True) == json.dumps(expected, sort_keys=True), found
print(yaml.dump(expected)))",
                                         {test::write_file("expected.json", json::dump(document)), ours});
    EXPECT_EQ(yaml::dump(operations::get_data_from_yaml_file(ours)), files::read(ours));
    EXPECT_EQ(yaml::dump(yaml::parse(theirs)), files::read(ours));
}

TEST(Yaml, TheLayoutIsPyYamlsDefault) {
    yaml::FlowList long_list;
    for (std::int64_t i = 0; i < 40; ++i) {
        long_list.items.emplace_back(i);
    }
    // The keys stand out of order on purpose, as PyYAML sorts them: "about" comes first, and 9
    // precedes 10 because they compare as numbers. The representer in the script gives the range
    // the flow style that FlowList stands for.
    const yaml::Mapping value{{"names", yaml::Mapping{{10, "no"}, {9, "é"}}},
                              {"classes", yaml::List{yaml::Mapping{{"id", 1}, {"color", "#fff"}}, yaml::List{}}},
                              {"about", text::replace_all(std::string(30, '.'), ".", "words ") + "end"},
                              {"flow", long_list}};
    EXPECT_EQ(yaml::dump(value), test::run_python(R"(
import yaml
yaml.add_representer(range, lambda dumper, data: dumper.represent_sequence("tag:yaml.org,2002:seq", data, True))
print(yaml.dump({"names": {10: "no", 9: "é"}, "classes": [{"id": 1, "color": "#fff"}, []],
                 "about": "words " * 30 + "end", "flow": range(40)}), end=""))"));
}

TEST(Yaml, ReadsOnlyPlainData) {
    // Scalars follow YAML 1.1: 017 is octal for 15, and 1:30 is 1 * 60 + 30 = 90. In a merge the
    // mapping's own key wins, so b keeps y: 3 and takes only x from the base.
    const std::pair<const char*, const char*> cases[] = {
        {"", "null\n"},
        {"[yes, 0x1F, -017, 1:30, 1_0.5, '7', !!str 8, !!float 9, 2026-01-02]",
         "- true\n- 31\n- -15\n- 90\n- 10.5\n- '7'\n- '8'\n- 9.0\n- 2026-01-02\n"},
        {"a: &base {x: 1, y: 2}\nb: {y: 3, <<: *base}", "a:\n  x: 1\n  y: 2\nb:\n  x: 1\n  y: 3\n"},
        {"[!!binary aGk=, !!set {a}, !!omap [b: 1]]", "- !!binary 'aGk='\n- a: null\n- - b: 1\n"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(yaml::dump(yaml::parse(text)), expected) << text;
    }

    // Each line doubles the one before: a0 has 2 leaves, a1 has 4, and a39 would have 2^40, from a
    // text of 40 short lines.
    std::string bomb = "a0: &a0 [x, x]\n";
    for (int i = 1; i < 40; ++i) {
        bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}]\n", i, i - 1);
    }
    // Besides foreign tags and a second document, this takes in a list that contains itself and
    // nesting deep enough to exhaust a recursive parser's stack, which must end in an Error as
    // well.
    for (const auto& text : std::vector<std::string>{"a\n---\nb", "!!python/object/apply:os.system [ls]", "!mine 1",
                                                     "!!int x", "&self [*self]", bomb, std::string(200'000, '[')}) {
        EXPECT_THROW(yaml::parse(text), Error) << text.substr(0, 40);
    }
}

TEST(ImageSize, AgreesWithOpenCv) {
    // The sides differ, so a mix-up shows. Orientations 5 to 8 swap them, and the EXIF byte order
    // alternates. The profile of 70000 bytes is too big for one JPEG segment, so several must be
    // skipped to reach the size.
    const auto expectations = json::parse(test::run_python(R"(
import cv2, json, os, sys
from PIL import Image
os.chdir(sys.argv[1])
picture = Image.new("RGB", (37, 21))
for extension in "jpg", "png", "webp", "bmp", "tiff":
    picture.save(f"plain.{extension}")
picture.save("progressive.jpg", progressive=True, icc_profile=bytes(70000))
picture.save("lossless.webp", lossless=True)
for orientation in range(1, 9):
    exif = Image.Exif()
    exif.endian = "<>"[orientation % 2]
    exif[0x0110], exif[0x0112] = "camera", orientation
    for extension in "jpg", "png", "webp":
        picture.save(f"turned{orientation}.{extension}", exif=exif.tobytes())
print(json.dumps({name: cv2.imread(name).shape[:2] for name in os.listdir() if "." in name})))",
                                                           {test::scratch()}));
    // 5 plain files, the progressive one, the lossless one and 8 * 3 turned ones.
    ASSERT_EQ(expectations.size(), 31);
    for (const auto& [name, shape] : expectations.items()) {
        const auto size = io_info::get_image_size(test::scratch() / name);
        // OpenCV's shape gives the height first.
        EXPECT_EQ(Json({size.height, size.width}), shape) << name;
    }

    const auto jpeg = files::read(test::scratch() / "plain.jpg");
    EXPECT_THROW(io_info::get_image_size(test::write_file("cut.jpg", jpeg.substr(0, 100))), Error);
    EXPECT_THROW(io_info::get_image_size(test::write_file("empty.jpg", "")), Error);
}

}  // namespace
}  // namespace orvex
