// The reader of rc_dialog_table; what it understands is in its header.
#include "dialog_script_reader.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class TokenKind { Word, String, Punct, End };

struct Token {
    TokenKind kind;
    std::string text;  // a String holds its C++ literal, quotes included
    int line;
};

class Tokenizer {
public:
    explicit Tokenizer(const std::string &source) : source(source) {}

    bool Run(std::vector<Token> &tokens, std::string &error) {
        while (position < source.size()) {
            char c = source[position];
            if (c == '\n') {
                ++line;
                ++position;
                atLineStart = true;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++position;
            } else if (c == '#' && atLineStart) {
                SkipPreprocessorLine();
            } else if (source.compare(position, 2, "//") == 0) {
                SkipToLineEnd();
            } else if (source.compare(position, 2, "/*") == 0) {
                if (!SkipBlockComment()) return Fail(error, "unterminated comment");
            } else if (c == '"') {
                atLineStart = false;
                std::string literal;
                if (!ReadString(literal)) return Fail(error, "unterminated string");
                tokens.push_back({TokenKind::String, literal, line});
            } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
                atLineStart = false;
                size_t start = position;
                while (position < source.size() &&
                       (std::isalnum(static_cast<unsigned char>(source[position])) ||
                        source[position] == '_'))
                    ++position;
                tokens.push_back({TokenKind::Word, source.substr(start, position - start), line});
            } else {
                atLineStart = false;
                tokens.push_back({TokenKind::Punct, std::string(1, c), line});
                ++position;
            }
        }
        tokens.push_back({TokenKind::End, "", line});
        return true;
    }

private:
    bool Fail(std::string &error, const char *what) {
        error = "line " + std::to_string(line) + ": " + what;
        return false;
    }

    void SkipToLineEnd() {
        while (position < source.size() && source[position] != '\n') ++position;
    }

    void SkipPreprocessorLine() {
        // A backslash at the end continues the directive on the next line.
        while (position < source.size() && source[position] != '\n') {
            if (source[position] == '\\' && position + 1 < source.size() &&
                source[position + 1] == '\n') {
                ++line;
                position += 2;
                continue;
            }
            ++position;
        }
    }

    bool SkipBlockComment() {
        size_t end = source.find("*/", position + 2);
        if (end == std::string::npos) return false;
        for (size_t i = position; i < end; ++i)
            if (source[i] == '\n') ++line;
        position = end + 2;
        return true;
    }

    // A resource-script string doubles a quote to embed it; backslash escapes
    // mean what they mean in C, so they pass through unchanged.
    bool ReadString(std::string &literal) {
        literal = "\"";
        ++position;
        while (position < source.size()) {
            char c = source[position];
            if (c == '\n') return false;
            if (c == '"') {
                if (position + 1 < source.size() && source[position + 1] == '"') {
                    literal += "\\\"";
                    position += 2;
                    continue;
                }
                ++position;
                literal += '"';
                return true;
            }
            if (c == '\\' && position + 1 < source.size()) {
                literal += c;
                literal += source[position + 1];
                position += 2;
                continue;
            }
            literal += c;
            ++position;
        }
        return false;
    }

    const std::string &source;
    size_t position = 0;
    int line = 1;
    bool atLineStart = true;
};

struct Control {
    std::string text;  // a C++ string literal, or empty when textOrdinal is used
    std::string textOrdinal;
    std::string id, className, style, exStyle = "0";
    std::string x, y, cx, cy;
};

struct Dialog {
    std::string id;
    std::string x, y, cx, cy;
    std::string style = "0", exStyle = "0";
    bool hasCaption = false, hasFont = false;
    std::string caption = "\"\"", fontName = "\"\"", fontSize = "0";
    std::vector<Control> controls;
};

class Parser {
public:
    explicit Parser(const std::vector<Token> &tokens) : tokens(tokens) {}

    bool Run(std::vector<Dialog> &dialogs, std::string &error) {
        while (Peek().kind != TokenKind::End) {
            if (Peek().kind == TokenKind::Word && PeekAt(1).kind == TokenKind::Word &&
                (PeekAt(1).text == "DIALOGEX" || PeekAt(1).text == "DIALOG")) {
                Dialog dialog;
                if (!ReadDialog(dialog)) {
                    error = "line " + std::to_string(Peek().line) + ": " + problem;
                    return false;
                }
                dialogs.push_back(dialog);
            } else {
                ++index;
            }
        }
        return true;
    }

private:
    const Token &Peek() const { return PeekAt(0); }
    const Token &PeekAt(size_t ahead) const {
        size_t at = index + ahead;
        return at < tokens.size() ? tokens[at] : tokens.back();
    }
    bool IsPunct(const char *text) const {
        return Peek().kind == TokenKind::Punct && Peek().text == text;
    }
    bool IsWord(const char *text) const {
        return Peek().kind == TokenKind::Word && Peek().text == text;
    }
    bool Fail(const std::string &what) {
        problem = what;
        return false;
    }
    bool ExpectComma() {
        if (!IsPunct(",")) return Fail("',' expected before '" + Peek().text + "'");
        ++index;
        return true;
    }

    // operand (binary-operator operand)*, where an operand is a word, a
    // parenthesised expression, or either behind unary minus or '~'.
    bool ReadExpression(std::string &out) {
        std::string text;
        for (;;) {
            while (IsPunct("-") || IsPunct("~") || IsPunct("+")) text += tokens[index++].text;
            if (IsWord("NOT")) return Fail("NOT in a style is not understood");
            if (IsPunct("(")) {
                int depth = 0;
                do {
                    if (Peek().kind == TokenKind::End) return Fail("unbalanced '('");
                    if (IsPunct("(")) ++depth;
                    if (IsPunct(")")) --depth;
                    text += tokens[index++].text;
                    text += ' ';
                } while (depth > 0);
            } else if (Peek().kind == TokenKind::Word) {
                text += tokens[index++].text;
            } else {
                return Fail("expression expected before '" + Peek().text + "'");
            }
            if (IsPunct("|") || IsPunct("&") || IsPunct("+") || IsPunct("-")) {
                text += ' ' + tokens[index++].text + ' ';
                continue;
            }
            break;
        }
        out = "(" + text + ")";
        return true;
    }

    bool ReadString(std::string &out) {
        if (Peek().kind != TokenKind::String) return Fail("string expected");
        out = tokens[index++].text;
        return true;
    }

    bool ReadDialog(Dialog &dialog) {
        dialog.id = tokens[index].text;
        index += 2;
        if (!ReadExpression(dialog.x) || !ExpectComma() || !ReadExpression(dialog.y) ||
            !ExpectComma() || !ReadExpression(dialog.cx) || !ExpectComma() ||
            !ReadExpression(dialog.cy))
            return false;
        if (IsPunct(",")) {  // DIALOGEX's help id
            std::string helpId;
            if (!ExpectComma() || !ReadExpression(helpId)) return false;
        }
        while (!IsWord("BEGIN") && !IsPunct("{")) {
            if (Peek().kind == TokenKind::End) return Fail("BEGIN expected");
            std::string keyword = tokens[index++].text;
            if (keyword == "STYLE") {
                if (!ReadExpression(dialog.style)) return false;
            } else if (keyword == "EXSTYLE") {
                if (!ReadExpression(dialog.exStyle)) return false;
            } else if (keyword == "CAPTION") {
                if (!ReadString(dialog.caption)) return false;
                dialog.hasCaption = true;
            } else if (keyword == "FONT") {
                if (!ReadExpression(dialog.fontSize) || !ExpectComma() ||
                    !ReadString(dialog.fontName))
                    return false;
                dialog.hasFont = true;
                while (IsPunct(",")) {  // weight, italic, character set
                    std::string ignored;
                    if (!ExpectComma() || !ReadExpression(ignored)) return false;
                }
            } else if (keyword == "LANGUAGE") {
                std::string ignored;
                if (!ReadExpression(ignored) || !ExpectComma() || !ReadExpression(ignored))
                    return false;
            } else if (keyword == "CHARACTERISTICS" || keyword == "VERSION") {
                std::string ignored;
                if (!ReadExpression(ignored)) return false;
            } else {
                return Fail("dialog option " + keyword + " is not understood");
            }
        }
        ++index;
        while (!IsWord("END") && !IsPunct("}")) {
            if (!IsWord("CONTROL"))
                return Fail("only CONTROL statements are understood, not '" + Peek().text + "'");
            ++index;
            Control control;
            if (!ReadControl(control)) return false;
            dialog.controls.push_back(control);
        }
        ++index;
        return true;
    }

    bool ReadControl(Control &control) {
        if (Peek().kind == TokenKind::String) {
            control.text = tokens[index++].text;
        } else if (!ReadExpression(control.textOrdinal)) {
            return false;
        }
        if (!ExpectComma() || !ReadExpression(control.id) || !ExpectComma()) return false;
        if (Peek().kind == TokenKind::String) {
            control.className = tokens[index++].text;
        } else if (Peek().kind == TokenKind::Word) {
            control.className = "\"" + tokens[index++].text + "\"";
        } else {
            return Fail("control class expected");
        }
        if (!ExpectComma() || !ReadExpression(control.style) || !ExpectComma() ||
            !ReadExpression(control.x) || !ExpectComma() || !ReadExpression(control.y) ||
            !ExpectComma() || !ReadExpression(control.cx) || !ExpectComma() ||
            !ReadExpression(control.cy))
            return false;
        if (IsPunct(",")) {
            if (!ExpectComma() || !ReadExpression(control.exStyle)) return false;
            if (IsPunct(",")) {  // help id
                std::string helpId;
                if (!ExpectComma() || !ReadExpression(helpId)) return false;
            }
        }
        return true;
    }

    const std::vector<Token> &tokens;
    size_t index = 0;
    std::string problem;
};

void WriteTable(std::ostream &out, const std::vector<Dialog> &dialogs, const std::string &script) {
    out << "// Generated from " << script << " by rc_dialog_table; do not edit.\n"
        << "#include \"dialog_template.h\"\n#include \"resource.h\"\n\n"
        << "namespace Nerix::Posix {\n\n";
    for (size_t d = 0; d < dialogs.size(); ++d) {
        out << "static const ControlTemplate Controls" << d << "[] = {\n";
        for (const Control &c : dialogs[d].controls) {
            // The resource compiler gives every CONTROL these two styles.
            out << "    {" << (c.text.empty() ? "nullptr" : c.text) << ", "
                << (c.textOrdinal.empty() ? "0" : c.textOrdinal) << ", " << c.id << ", "
                << c.className << ", WS_CHILD | WS_VISIBLE | " << c.style << ", " << c.exStyle
                << ", " << c.x << ", " << c.y << ", " << c.cx << ", " << c.cy << "},\n";
        }
        if (dialogs[d].controls.empty()) out << "    {nullptr, 0, 0, \"\", 0, 0, 0, 0, 0, 0},\n";
        out << "};\n\n";
    }
    out << "const DialogTemplate DialogTemplates[] = {\n";
    for (size_t d = 0; d < dialogs.size(); ++d) {
        const Dialog &g = dialogs[d];
        // CAPTION and FONT imply their styles, as with the resource compiler.
        out << "    {" << g.id << ", " << g.style << (g.hasCaption ? " | WS_CAPTION" : "")
            << (g.hasFont ? " | DS_SETFONT" : "") << ", " << g.exStyle << ", " << g.x << ", "
            << g.y << ", " << g.cx << ", " << g.cy << ", " << g.caption << ", " << g.fontName
            << ", " << g.fontSize << ", Controls" << d << ", " << g.controls.size() << "},\n";
    }
    out << "};\n\nconst int DialogTemplateCount = " << dialogs.size() << ";\n\n"
        << "}  // namespace Nerix::Posix\n";
}

}  // namespace

namespace Nerix::RcDialogTable {

bool DialogTableFromScript(const std::string &source, const std::string &scriptName, std::string &table,
                           std::string &error) {
    std::vector<Token> tokens;
    std::vector<Dialog> dialogs;
    if (!Tokenizer(source).Run(tokens, error) || !Parser(tokens).Run(dialogs, error)) return false;
    if (dialogs.empty()) {
        error = "no dialog template";
        return false;
    }
    std::ostringstream out;
    WriteTable(out, dialogs, scriptName);
    table = out.str();
    return true;
}

}  // namespace Nerix::RcDialogTable
