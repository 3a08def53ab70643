// One IK sub-problem of a ring system.
#pragma once

class ProblemModel {};
