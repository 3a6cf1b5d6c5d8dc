"""The support module that tyrn_client registers in sys.modules when it is imported; it
holds the library's one exception class of its own. Import tyrn_client first."""

class PanicException(BaseException):
    """Raised when an expectation of tyrn_client's own code does not hold (an invalid
    duration, a time overflow, use from a foreign thread, a thread the system refused to
    create). Derives from BaseException, so `except Exception:` lets it through."""

    def __init__(self, message: str, /) -> None: ...
