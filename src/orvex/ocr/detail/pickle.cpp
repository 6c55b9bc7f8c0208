/*
 * Runs a pickle's opcodes on a small stack machine that builds plain values and calls nothing the
 * pickle names. `run` reads one opcode at a time and `step` carries it out. The values lie in the
 * deque of the `Pickle`, while the stack, the memo and the items of other values hold pointers to
 * them. The value on top at STOP becomes the root. Texts are views of the reader's bytes, which
 * must therefore outlive the `Pickle`.
 */
#include "orvex/ocr/detail/pickle.hpp"

#include <map>

#include <fmt/format.h>

#include "orvex/base/text.hpp"

namespace orvex::ocr::detail {
namespace {

using Value = Pickle::Value;

/// The largest published model takes some 30,000 steps, and no name in it is longer than 100 bytes.
constexpr int MAX_STEPS = 1'000'000;
constexpr std::size_t MAX_TEXT_SIZE = 1024;

// The opcodes that `step` carries out, apart from STOP, which `run` handles; any other ends the
// reading with a ModelError.
enum Opcode : std::uint8_t {
    MARK = '(',
    EMPTY_TUPLE = ')',
    STOP = '.',
    BININT = 'J',
    BININT1 = 'K',
    BININT2 = 'M',
    NONE = 'N',
    BINPERSID = 'Q',
    REDUCE = 'R',
    BINUNICODE = 'X',
    EMPTY_LIST = ']',
    APPEND = 'a',
    BUILD = 'b',
    GLOBAL = 'c',
    APPENDS = 'e',
    BINGET = 'h',
    LONG_BINGET = 'j',
    BINPUT = 'q',
    LONG_BINPUT = 'r',
    SETITEM = 's',
    TUPLE = 't',
    SETITEMS = 'u',
    EMPTY_DICT = '}',
    PROTO = 0x80,
    TUPLE1 = 0x85,
    TUPLE2 = 0x86,
    TUPLE3 = 0x87,
    NEWTRUE = 0x88,
    NEWFALSE = 0x89,
    LONG1 = 0x8a,
};

void require(bool condition) {
    if (!condition) {
        throw ModelError("the pickle is malformed");
    }
}

// Lives only while the `Pickle` is constructed. The values outlast it, but its stack, marks and
// memo do not.
class Machine {
public:
    Machine(ByteReader& reader, std::deque<Value>& values, bool (*is_allowed)(std::string_view))
        : reader_(reader), values_(values), is_allowed_(is_allowed) {}

    const Value* run() {
        // A step adds at most one value, so this bounds the memory for values as well as the time.
        for (int steps = 0; steps < MAX_STEPS; ++steps) {
            const auto opcode = reader_.take<std::uint8_t>();
            if (opcode == STOP) {
                return &top();
            }
            step(opcode);
        }
        throw ModelError("the pickle is too long");
    }

private:
    void step(std::uint8_t opcode) {
        switch (opcode) {
            // clang-format off
            case PROTO:       reader_.take(1); break;
            // A mark is the height of the stack, kept apart from the values. With 3 values before
            // the mark and 2 after it, `pop_to_mark` takes 5 - 3 = 2.
            case MARK:        marks_.push_back(stack_.size()); break;
            case NONE:
            case NEWTRUE:
            // All three become OTHER, so they can't be told apart later.
            case NEWFALSE:    push({}); break;
            case BININT:      push({.kind = Value::INTEGER, .integer = reader_.take<std::int32_t>()}); break;
            case BININT1:     push({.kind = Value::INTEGER, .integer = reader_.take<std::uint8_t>()}); break;
            case BININT2:     push({.kind = Value::INTEGER, .integer = reader_.take<std::uint16_t>()}); break;
            // The first byte gives the length of the number, whose bytes are skipped. It becomes
            // OTHER, so asking for it as an INTEGER throws.
            case LONG1:       reader_.take(reader_.take<std::uint8_t>()); push({}); break;
            case BINUNICODE:  push_text(reader_.take(reader_.take<std::uint32_t>())); break;
            case EMPTY_DICT:  push({.kind = Value::DICTIONARY}); break;
            case EMPTY_LIST:
            case EMPTY_TUPLE: push({.kind = Value::SEQUENCE}); break;
            case TUPLE1:
            case TUPLE2:
            // The three opcodes are consecutive, so the count follows from the code: for TUPLE2,
            // 0x86 - 0x85 + 1 = 2.
            case TUPLE3:      push({.kind = Value::SEQUENCE, .items = pop(opcode - TUPLE1 + 1)}); break;
            case TUPLE:       push({.kind = Value::SEQUENCE, .items = pop_to_mark()}); break;
            case APPEND:      extend(Value::SEQUENCE, pop(1)); break;
            case APPENDS:     extend(Value::SEQUENCE, pop_to_mark()); break;
            case SETITEM:     extend(Value::DICTIONARY, pop(2)); break;
            case SETITEMS:    extend(Value::DICTIONARY, pop_to_mark()); break;
            // The value stays on the stack, and the memo points to the same one. What is appended
            // later shows wherever it was recalled, which is also how a list can come to hold
            // itself.
            case BINPUT:      memo_[reader_.take<std::uint8_t>()] = &top(); break;
            case LONG_BINPUT: memo_[reader_.take<std::uint32_t>()] = &top(); break;
            case BINGET:      recall(reader_.take<std::uint8_t>()); break;
            case LONG_BINGET: recall(reader_.take<std::uint32_t>()); break;
            case GLOBAL:      push_global(); break;
            case REDUCE:      push_call(pop(2)); break;
            case BINPERSID:   push({.kind = Value::PERSISTENT, .items = pop(1)}); break;
            case BUILD:       pop(1); break;  // Attributes, which say nothing about the tensors.
            default:          throw ModelError(fmt::format("unsupported pickle opcode {:#04x}", opcode));
                // clang-format on
        }
    }

    // Growing a deque at its end leaves its elements where they are, so earlier pointers stay
    // good. A vector would break them.
    void push(Value value) { stack_.push_back(&values_.emplace_back(std::move(value))); }

    void push_text(std::string_view text) {
        require(text.size() <= MAX_TEXT_SIZE);
        push({.kind = Value::TEXT, .text = text});
    }

    void push_global() {
        const auto module = reader_.take_line();
        // One view spans both lines and the break between them, which works because they are
        // adjacent in the bytes. For "collections" and "OrderedDict" its size is 11 + 1 + 11 = 23.
        const std::string_view global(module.data(), module.size() + 1 + reader_.take_line().size());
        require(global.size() <= MAX_TEXT_SIZE);
        if (!is_allowed_(global)) {
            throw ModelError(fmt::format("the pickle names {}, and only tensors are accepted",
                                         text::to_valid_utf8(text::replace_all(global, "\n", "."))));
        }
        push({.kind = Value::GLOBAL, .text = global});
    }

    void push_call(std::vector<const Value*> call) {
        // An ordered dictionary made without arguments is filled by later SETITEM or SETITEMS
        // steps, and `extend` accepts these only on a DICTIONARY. Any other call is merely noted.
        // A callee that is not a global throws.
        if (call[0]->as(Value::GLOBAL).text == "collections\nOrderedDict" && call[1]->items.empty()) {
            push({.kind = Value::DICTIONARY});
        } else {
            push({.kind = Value::CALL, .items = std::move(call)});
        }
    }

    void recall(std::uint32_t key) {
        // Without this check, `memo_[key]` would add a null pointer for an unknown key and put it
        // on the stack.
        require(memo_.contains(key));
        stack_.push_back(memo_[key]);
    }

    // The caller has popped the items already, so the container that takes them is now on top.
    void extend(Value::Kind kind, const std::vector<const Value*>& items) {
        require(top().kind == kind);
        top().items.insert(top().items.end(), items.begin(), items.end());
    }

    Value& top() {
        require(!stack_.empty());
        return *stack_.back();
    }

    // Keeps the order in which the values were pushed: a key comes before its value, and a callee
    // before its arguments.
    std::vector<const Value*> pop(std::size_t count) {
        require(count <= stack_.size());
        std::vector<const Value*> items(stack_.end() - static_cast<std::ptrdiff_t>(count), stack_.end());
        stack_.resize(stack_.size() - count);
        return items;
    }

    std::vector<const Value*> pop_to_mark() {
        // Other steps may have popped values from below the mark. With a mark at 3 and only 2
        // values left, the subtraction would wrap round to a huge count.
        require(!marks_.empty() && marks_.back() <= stack_.size());
        const auto count = stack_.size() - marks_.back();
        marks_.pop_back();
        return pop(count);
    }

    ByteReader& reader_;
    std::deque<Value>& values_;
    bool (*is_allowed_)(std::string_view);
    std::vector<Value*> stack_;
    std::vector<std::size_t> marks_;
    std::map<std::uint32_t, Value*> memo_;
};

}  // namespace

const Value& Value::as(Kind expected) const {
    if (kind != expected) {
        throw ModelError("the pickle holds something other than tensors");
    }
    return *this;
}

const Value& Value::at(std::size_t index, Kind expected) const {
    // A value without items, such as an integer, fails here at any index.
    require(index < items.size());
    return items[index]->as(expected);
}

// `values_` is declared before `root_`, so the deque exists by the time the machine fills it.
Pickle::Pickle(ByteReader& reader, bool (*is_allowed)(std::string_view))
    : root_(Machine(reader, values_, is_allowed).run()) {}

}  // namespace orvex::ocr::detail
