/*
 * Extends the parser exception with the name of the file being read, which is reported together
 * with the message, line and row the base already keeps.
 */
#include <nura/common/parser/vrml2/vrml2parserexception.h>

namespace NURA { namespace Common { namespace Parser { namespace VRML2 {

VRML2ParserException::VRML2ParserException(const BasicString<char>& message, unsigned int line, unsigned int row,
                                           const BasicString<char>& fileName)
    : ::NURA::Common::Parser::ParserException(message, line, row),
      m_fileName(fileName) {}

BasicString<char> VRML2ParserException::getName() const { return "VRML2ParserException"; }

void VRML2ParserException::getExceptionParameter(Exceptions::ParameterList& parameters) const {
    ::NURA::Common::Parser::ParserException::getExceptionParameter(parameters);
    // Base parameters come first, so the file name ends the list.
    parameters.push_back({"Filename", m_fileName});
}

}}}}  // namespace NURA::Common::Parser::VRML2
