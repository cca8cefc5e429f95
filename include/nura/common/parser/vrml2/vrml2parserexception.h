#pragma once
// Parser::VRML2::VRML2ParserException: a syntax or validation error in a VRML 2.0
// file, with the line, column and name of the file in which it was found.
#include <nura/common/exceptions/exception.h>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

class NURA_API VRML2ParserException : public ::NURA::Common::Parser::ParserException {
public:
    VRML2ParserException(const BasicString<char>& message, unsigned int line, unsigned int row,
                         const BasicString<char>& fileName);
    // "VRML2ParserException"
    BasicString<char> getName() const override;
    const BasicString<char>& getFileName() const { return m_fileName; }

protected:
    // "Line", "Row", then "Filename".
    void getExceptionParameter(Exceptions::ParameterList& parameters) const override;

private:
    BasicString<char> m_fileName;
};

}}}}  // namespace NURA::Common::Parser::VRML2
