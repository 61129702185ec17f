// Query parameters: the C parameters of the query functions, their storage
// in a SELECT iterator, and the copy into it in open.
#include "core/emit/CNameHelper.hpp"
#include "core/model/Errors.hpp"
#include "emit/query/QueryExpressions.hpp"

namespace vantorel {

namespace {

enum class ParamShape { VarBinary, Text, Scalar };

ParamShape ShapeOf(const QueryParam& p) {
    if (p.Type == TovelType::VarBinary) return ParamShape::VarBinary;
    if (p.Type == TovelType::Char && p.ArrayLength > 0) return ParamShape::Text;
    return ParamShape::Scalar; // an array length on another type is not used
}

std::string Size(int32_t n) { return std::to_string(n) + "U"; }

} // namespace

std::string QueryExpressions::BuildParamList(const std::vector<QueryParam>& params) {
    std::string list;
    for (const auto& p : params) {
        const std::string name = CNameHelper::CName(p.Name);
        if (!list.empty()) list += ", ";
        switch (ShapeOf(p)) {
        case ParamShape::VarBinary: list += "const uint8_t *" + name + ", uint64_t " + name + "_len"; break;
        case ParamShape::Text: list += "const char *" + name; break;
        case ParamShape::Scalar: list += TovelTypeExtensions::ToCTypeName(p.Type) + " " + name; break;
        }
    }
    return list;
}

void QueryExpressions::EmitParamMembers(CodeWriter& w, const std::vector<QueryParam>& params) {
    for (const auto& p : params) {
        const std::string name = CNameHelper::CName(p.Name);
        switch (ShapeOf(p)) {
        case ParamShape::VarBinary:
            w.Line("uint8_t  " + name + "[" + std::to_string(p.ArrayLength) + "];");
            w.Line("uint64_t " + name + "_len;");
            break;
        case ParamShape::Text: w.Line("char " + name + "[" + std::to_string(p.ArrayLength) + "];"); break;
        case ParamShape::Scalar: w.Line(TovelTypeExtensions::ToCTypeName(p.Type) + " " + name + ";"); break;
        }
    }
}

// CHAR parameters are read up to their NUL or their declared length, so a
// shorter NUL-terminated text is never read past its end; VARBINARY ones are
// cut to their capacity. A null pointer copies as the empty value.
void QueryExpressions::EmitCopyParamsToIter(CodeWriter& w, const std::vector<QueryParam>& params,
                                            const std::string& iterVar) {
    for (const auto& p : params) {
        const std::string name = CNameHelper::CName(p.Name);
        const std::string member = iterVar + "->" + name;
        switch (ShapeOf(p)) {
        case ParamShape::VarBinary:
            w.Line("vtor_q_copy_bytes(" + member + ", &" + member + "_len, " + name + ", " + name + "_len, " +
                   Size(p.ArrayLength) + ");");
            break;
        case ParamShape::Text:
            w.Line("vtor_q_copy_text(" + member + ", " + name + ", " + Size(p.ArrayLength) + ");");
            break;
        case ParamShape::Scalar: w.Line(member + " = " + name + ";"); break;
        }
    }
}

} // namespace vantorel
