// The topics and their generators. Every question says how to type its answer, and the answer is written
// that one way, because the screen compares trimmed, lower-cased text exactly: integers without leading
// zeros or separators and with "-" when negative, fractions in lowest terms as a/b (improper above 1, never
// mixed), decimals with one or two places, a 0 before the point and no trailing zero.
#include "service/questions.hpp"

#include <array>
#include <cstdlib>
#include <numeric>

namespace practice {

namespace {

using Generator = QuestionPair (*)(QuestionRng&);

long pick(QuestionRng& rng, long low, long high)
{
    return std::uniform_int_distribution<long>(low, high)(rng);
}

std::string num(long value)
{
    return std::to_string(value);
}

// Writes `value` so that a negative number in a sum reads clearly, e.g. "(-4)".
std::string signed_operand(long value)
{
    return value < 0 ? "(" + num(value) + ")" : num(value);
}

// Sums and products reach four digits, which a student might otherwise write as "1,234".
constexpr char const* whole_without_separators = "Give a whole number without separators, like 1234.";

QuestionPair addition(QuestionRng& rng)
{
    long a = pick(rng, 2, 999);
    long b = pick(rng, 2, 999);
    return {"What is " + num(a) + " + " + num(b) + "? " + whole_without_separators, num(a + b)};
}

QuestionPair subtraction(QuestionRng& rng)
{
    long a = pick(rng, 1, 999);
    long b = pick(rng, 1, 999);
    return {"What is " + num(a) + " - " + num(b) + "? Give a whole number, with a minus sign if negative, like -12.",
            num(a - b)};
}

QuestionPair multiplication(QuestionRng& rng)
{
    long a = pick(rng, 2, 99);
    long b = pick(rng, 2, 25);
    return {"What is " + num(a) + " × " + num(b) + "? " + whole_without_separators, num(a * b)};
}

QuestionPair division(QuestionRng& rng)
{
    long divisor = pick(rng, 2, 20);
    long quotient = pick(rng, 2, 99);
    return {"What is " + num(divisor * quotient) + " ÷ " + num(divisor) + "? Give a whole number, like 12.",
            num(quotient)};
}

struct Fraction {
    long numerator;
    long denominator;
};

Fraction reduced(long numerator, long denominator)
{
    long divisor = std::gcd(numerator, denominator);
    if (denominator < 0) divisor = -divisor;
    return {numerator / divisor, denominator / divisor};
}

QuestionPair fractions(QuestionRng& rng)
{
    static constexpr std::array<char const*, 4> symbols = {"+", "-", "×", "÷"};
    // A proper fraction in lowest terms, so the operands already look the way answers must be written.
    auto operand = [&rng] {
        while (true) {
            long denominator = pick(rng, 2, 12);
            long numerator = pick(rng, 1, denominator - 1);
            if (std::gcd(numerator, denominator) == 1) return Fraction{numerator, denominator};
        }
    };
    while (true) {
        auto [a, b] = operand();
        auto [c, d] = operand();
        auto op = static_cast<std::size_t>(pick(rng, 0, 3));
        Fraction result{};
        switch (op) {
        case 0: result = reduced(a * d + c * b, b * d); break;
        case 1: result = reduced(a * d - c * b, b * d); break;
        case 2: result = reduced(a * c, b * d); break;
        default: result = reduced(a * d, b * c); break;
        }
        // Keep to positive answers that stay fractions, so "as a fraction" has one reading. The text names the
        // improper form for every question alike, so it gives away nothing about the size of the answer.
        if (result.numerator <= 0 || result.denominator == 1) continue;
        return {"What is " + num(a) + "/" + num(b) + " " + symbols[op] + " " + num(c) + "/" + num(d)
                    + "? Give a fraction in lowest terms, like 3/4; above 1, an improper fraction like 7/4, not "
                      "a mixed number.",
                num(result.numerator) + "/" + num(result.denominator)};
    }
}

// `hundredths` / 100 without trailing zeros: 1250 -> "12.5", 1200 -> "12", 25 -> "0.25".
std::string decimal_from_hundredths(long hundredths)
{
    std::string whole = num(hundredths / 100);
    long cents = hundredths % 100;
    if (cents == 0) return whole;
    if (cents % 10 == 0) return whole + "." + num(cents / 10);
    return whole + "." + (cents < 10 ? "0" : "") + num(cents);
}

QuestionPair percentages(QuestionRng& rng)
{
    long percent = pick(rng, 1, 20) * 5;
    long base = pick(rng, 1, 80) * 5;
    return {"What is " + num(percent) + "% of " + num(base)
                + "? Give the exact value: a whole number, or a decimal with one or two places and no trailing zero, "
                  "like 12, 0.5 or 12.25.",
            decimal_from_hundredths(percent * base)};
}

QuestionPair linear_equations(QuestionRng& rng)
{
    long a = pick(rng, 2, 9) * (pick(rng, 0, 3) == 0 ? -1 : 1);
    long x = pick(rng, -12, 12);
    long b = pick(rng, 1, 30) * (pick(rng, 0, 1) == 0 ? -1 : 1);
    long c = a * x + b;
    std::string left = num(a) + "x " + (b < 0 ? "- " : "+ ") + num(std::labs(b));
    return {"Solve for x: " + left + " = " + num(c) + ". Give x as a whole number, like -3.", num(x)};
}

struct Power {
    long base;
    long exponent;
};

long power(long base, long exponent)
{
    long value = 1;
    for (long i = 0; i < exponent; ++i)
        value *= base;
    return value;
}

// Every base from 2 to 30 with every exponent from 2 up whose value stays readable (at most 100000): squares
// and cubes of all of them, higher powers of the small ones, about a hundred pairs in all.
std::vector<Power> const& readable_powers()
{
    static const std::vector<Power> list = [] {
        std::vector<Power> pairs;
        for (long base = 2; base <= 30; ++base) {
            for (long exponent = 2; power(base, exponent) <= 100000; ++exponent)
                pairs.push_back({base, exponent});
        }
        return pairs;
    }();
    return list;
}

QuestionPair exponents(QuestionRng& rng)
{
    Power drawn{};
    if (pick(rng, 1, 25) == 1) {
        // x^0 and x^1 now and then, so the rule is practised without crowding out the real powers.
        drawn = {pick(rng, 2, 30), pick(rng, 0, 1)};
    } else {
        // Drawn evenly over the pairs, not over the bases, so no small set of questions keeps coming back.
        auto const& pairs = readable_powers();
        drawn = pairs[static_cast<std::size_t>(pick(rng, 0, static_cast<long>(pairs.size()) - 1))];
    }
    if (pick(rng, 0, 3) == 0) drawn.base = -drawn.base;
    return {"What is " + signed_operand(drawn.base) + "^" + num(drawn.exponent)
                + "? Give a whole number without separators, with a minus sign if negative, like -1024.",
            num(power(drawn.base, drawn.exponent))};
}

struct Topic {
    char const* name;
    Generator generate;
};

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

std::vector<std::string> const& QuestionBank::topics()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const auto& topic : topic_table)
            list.emplace_back(topic.name);
        return list;
    }();
    return names;
}

std::optional<QuestionPair> generate_question(std::string_view topic, QuestionRng& rng)
{
    for (auto const& entry : topic_table) {
        if (topic == entry.name) return entry.generate(rng);
    }
    return std::nullopt;
}

std::optional<QuestionPair> QuestionBank::generate(std::string_view topic)
{
    std::lock_guard lock(m_mutex);
    return generate_question(topic, m_rng);
}

}  // namespace practice
