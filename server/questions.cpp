// The topics and their generators. Answers are written the one way a student is told to type them:
// integers without leading zeros and with "-" when negative, fractions in lowest terms as a/b,
// decimals without trailing zeros.
#include "questions.hpp"

#include <array>
#include <cstdlib>
#include <numeric>

namespace practice {

namespace {

using Generator = QuestionPair (*)(QuestionRng&);

// Both ends are inclusive and low must not exceed high. Each call advances rng, so adding or
// dropping a draw in a generator changes what a fixed seed produces afterwards.
long pick(QuestionRng& rng, long low, long high) { return std::uniform_int_distribution<long>(low, high)(rng); }

std::string num(long value) { return std::to_string(value); }

// Writes `value` so that a negative number in a sum reads clearly, e.g. "(-4)".
std::string signed_operand(long value) { return value < 0 ? "(" + num(value) + ")" : num(value); }

QuestionPair addition(QuestionRng& rng) {
    long a = pick(rng, 2, 999);
    long b = pick(rng, 2, 999);
    return {"What is " + num(a) + " + " + num(b) + "?", num(a + b)};
}

// Either operand may be the larger, so answers run from -998 to 998, and the prompt has to say how
// a negative one is typed.
QuestionPair subtraction(QuestionRng& rng) {
    long a = pick(rng, 1, 999);
    long b = pick(rng, 1, 999);
    return {"What is " + num(a) + " - " + num(b) + "? Write a negative answer with a minus sign, like -12.",
            num(a - b)};
}

QuestionPair multiplication(QuestionRng& rng) {
    long a = pick(rng, 2, 99);
    long b = pick(rng, 2, 25);
    return {"What is " + num(a) + " × " + num(b) + "?", num(a * b)};
}

// Works back from the answer so the division is exact: divisor 7 and quotient 12 are asked as "84
// ÷ 7".
QuestionPair division(QuestionRng& rng) {
    long divisor = pick(rng, 2, 20);
    long quotient = pick(rng, 2, 99);
    return {"What is " + num(divisor * quotient) + " ÷ " + num(divisor) + "?", num(quotient)};
}

struct Fraction {
    long numerator;
    long denominator;
};

// The denominator must not be zero. Its sign is moved to the numerator: for 3 and -6 the gcd 3
// becomes -3, giving -1/2. A zero numerator reduces to 0/1.
Fraction reduced(long numerator, long denominator) {
    long divisor = std::gcd(numerator, denominator);
    if (denominator < 0) divisor = -divisor;
    return {numerator / divisor, denominator / divisor};
}

QuestionPair fractions(QuestionRng& rng) {
    static constexpr std::array<const char*, 4> symbols = {"+", "-", "×", "÷"};
    while (true) {
        long b = pick(rng, 2, 12), d = pick(rng, 2, 12);
        // Numerators from 1 to one below the denominator keep both operands strictly between 0 and
        // 1, and a nonzero c keeps b * c usable as a denominator in the division case.
        long a = pick(rng, 1, b - 1), c = pick(rng, 1, d - 1);
        // This number both picks the switch case and indexes symbols, so the two must stay in the
        // same order.
        auto op = static_cast<std::size_t>(pick(rng, 0, 3));
        Fraction result{};
        switch (op) {
            case 0: result = reduced(a * d + c * b, b * d); break;
            case 1: result = reduced(a * d - c * b, b * d); break;
            case 2: result = reduced(a * c, b * d); break;
            // Division multiplies by the reciprocal: 1/2 ÷ 3/4 becomes 4/6, reduced to 2/3.
            default: result = reduced(a * d, b * c); break;
        }
        // Keep to positive answers that stay fractions, so "as a fraction" has one reading.
        if (result.numerator <= 0 || result.denominator == 1) continue;
        return {"What is " + num(a) + "/" + num(b) + " " + symbols[op] + " " + num(c) + "/" + num(d) +
                    "? Give the answer as a fraction in lowest terms, like 3/4.",
                num(result.numerator) + "/" + num(result.denominator)};
    }
}

// `hundredths` / 100 as a decimal without trailing zeros: 1250 -> "12.5", 1200 -> "12".
std::string decimal_from_hundredths(long hundredths) {
    std::string whole = num(hundredths / 100);
    // Expects a value that is not negative, since % would carry the minus sign into the cents.
    long cents = hundredths % 100;
    if (cents == 0) return whole;
    if (cents % 10 == 0) return whole + "." + num(cents / 10);
    // The padding zero keeps 1205 as "12.05" rather than "12.5".
    return whole + "." + (cents < 10 ? "0" : "") + num(cents);
}

QuestionPair percentages(QuestionRng& rng) {
    long percent = pick(rng, 1, 20) * 5;
    long base = pick(rng, 1, 80) * 5;
    // Percent times base is already the answer in hundredths: 15% of 50 gives 750, written "7.5".
    return {"What is " + num(percent) + "% of " + num(base) +
                "? Give the answer as a number, with a decimal point only if needed, like 12.5.",
            decimal_from_hundredths(percent * base)};
}

// Picks the solution first and computes the right side from it: a = 3, x = -4, b = 5 gives "3x + 5
// = -7". Because a is never zero, x is the only solution.
QuestionPair linear_equations(QuestionRng& rng) {
    long a = pick(rng, 2, 9) * (pick(rng, 0, 3) == 0 ? -1 : 1);
    long x = pick(rng, -12, 12);
    long b = pick(rng, 1, 30) * (pick(rng, 0, 1) == 0 ? -1 : 1);
    long c = a * x + b;
    std::string left = num(a) + "x " + (b < 0 ? "- " : "+ ") + num(std::labs(b));
    return {"Solve for x: " + left + " = " + num(c) + ". Give x as a whole number, like -3.", num(x)};
}

QuestionPair exponents(QuestionRng& rng) {
    long base = pick(rng, 2, 12);
    if (pick(rng, 0, 4) == 0) base = -base;
    long limit = 100000;
    long exponent = 0;
    long value = 1;
    long wanted = pick(rng, 0, 6);
    // Stops early rather than exceed the limit, and the question shows the exponent reached, not
    // the one wanted: base 12 with 6 wanted ends at 12^4 = 20736, as 12^5 is 248832. Exponent 0
    // leaves the value at 1.
    while (exponent < wanted && std::labs(value * base) <= limit) {
        value *= base;
        ++exponent;
    }
    return {"What is " + signed_operand(base) + "^" + num(exponent) + "?", num(value)};
}

struct Topic {
    const char* name;
    Generator generate;
};

// The one list behind both topics() and generate_question. Raise the size with each new row; a
// size larger than the rows would leave entries with null names.
constexpr std::array<Topic, 8> topic_table = {{
    {"Addition", addition},
    {"Subtraction", subtraction},
    {"Multiplication", multiplication},
    {"Division", division},
    {"Fractions", fractions},
    {"Percentages", percentages},
    {"Linear equations", linear_equations},
    {"Exponents", exponents},
}};

}  // namespace

const std::vector<std::string>& QuestionBank::topics() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const auto& topic : topic_table) list.emplace_back(topic.name);
        return list;
    }();
    return names;
}

// The name must match exactly, including case. An unknown topic returns nullopt without drawing
// from rng.
std::optional<QuestionPair> generate_question(std::string_view topic, QuestionRng& rng) {
    for (const auto& entry : topic_table) {
        if (topic == entry.name) return entry.generate(rng);
    }
    return std::nullopt;
}

std::optional<QuestionPair> QuestionBank::generate(std::string_view topic) {
    // Generating changes m_rng, so the lock is held until the whole question is made.
    std::lock_guard lock(m_mutex);
    return generate_question(topic, m_rng);
}

}  // namespace practice
