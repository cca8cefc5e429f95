// Cubic spline segments: least-squares fitting, evaluation and arc-length rebuilding.
#include <nura/common/exceptions/exception.h>
#include <nura/common/math/hermitesplinesegment.h>
#include <nura/common/math/svd.h>
#include <nura/common/math/vecops.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace NURA { namespace Common { namespace Math {

using namespace VecOps;

namespace {

// A block of doubles from the given allocator, or from the process heap when there
// is none; failure is an out-of-memory exception, never the end of the process.
class Scratch {
public:
    Scratch(Memory::Allocator* allocator, std::size_t count) : m_allocator(allocator) {
        const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(double);
        if (bytes > 0xFFFFFFFFu) throw new Memory::OutOfMemoryException("No Memory available");
        m_data = static_cast<double*>(allocator ? allocator->allocate(static_cast<unsigned int>(bytes))
                                                : std::malloc(bytes));
        if (!m_data) throw new Memory::OutOfMemoryException("No Memory available");
    }
    ~Scratch() {
        if (m_allocator)
            m_allocator->free(m_data);
        else
            std::free(m_data);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    double* get() const { return m_data; }

private:
    Memory::Allocator* m_allocator;
    double* m_data = nullptr;
};

const unsigned int LengthSamples = 64;
const double BisectionTolerance = 0.0001;
const double SingularThreshold = 1e-5;

// Arc length over [0, u]: |P'| summed at the midpoints of 64 equal steps. The
// arc-length rebuilds measure with this rather than with the left sum of getLength:
// its error falls with the square of the step, where the left sum's error (a few
// percent of a step wherever the speed changes) would show as unequal steps.
double lengthTo(const HermiteSplineSegment& segment, double u) {
    const double h = u / LengthSamples;
    double sum = 0.0;
    for (unsigned int k = 0; k < LengthSamples; ++k)
        sum += length(segment.getTangent(static_cast<float>((k + 0.5) * h)));
    return sum * h;
}

// The parameter at which the arc length from 0 reaches `target`, by bisection.
double parameterAtLength(const HermiteSplineSegment& segment, double target) {
    double lo = 0.0, hi = 1.0, mid = 0.5;
    while (hi - lo > BisectionTolerance) {
        mid = 0.5 * (lo + hi);
        if (lengthTo(segment, mid) <= target)
            lo = mid;
        else
            hi = mid;
    }
    return mid;
}

Vec3<double> toDouble(const Vec3<float>& v) { return convert<double>(v); }

// Real roots of c3 t^3 + c2 t^2 + c1 t + c0 (lower degrees when the leading
// coefficients vanish relative to the others); returns how many were written.
unsigned int solveCubic(double c3, double c2, double c1, double c0, double roots[3]) {
    const double scale = std::max(std::max(std::fabs(c3), std::fabs(c2)), std::max(std::fabs(c1), std::fabs(c0)));
    if (scale == 0.0) return 0;
    const double negligible = 1e-12 * scale;
    if (std::fabs(c3) <= negligible) {
        if (std::fabs(c2) <= negligible) {
            if (std::fabs(c1) <= negligible) return 0;
            roots[0] = -c0 / c1;
            return 1;
        }
        const double disc = c1 * c1 - 4.0 * c2 * c0;
        if (disc < 0.0) return 0;
        // The larger-magnitude root first, the other from the product of the roots,
        // which avoids cancellation.
        const double q = -0.5 * (c1 + (c1 >= 0.0 ? std::sqrt(disc) : -std::sqrt(disc)));
        unsigned int n = 0;
        if (q != 0.0) {
            roots[n++] = q / c2;
            roots[n++] = c0 / q;
        } else {
            roots[n++] = 0.0;
        }
        return n;
    }
    // Depressed cubic x^3 + p x + q with t = x - a2 / 3 (Cardano).
    const double a2 = c2 / c3, a1 = c1 / c3, a0 = c0 / c3;
    const double shift = a2 / 3.0;
    const double p = a1 - a2 * a2 / 3.0;
    const double q = 2.0 * a2 * a2 * a2 / 27.0 - a2 * a1 / 3.0 + a0;
    const double disc = q * q / 4.0 + p * p * p / 27.0;
    unsigned int n = 0;
    if (disc > 0.0) {
        const double r = std::sqrt(disc);
        roots[n++] = std::cbrt(-q / 2.0 + r) + std::cbrt(-q / 2.0 - r) - shift;
    } else if (p == 0.0) {
        roots[n++] = -shift;
    } else {
        // Three real roots: the trigonometric form.
        const double m = 2.0 * std::sqrt(-p / 3.0);
        const double arg = std::max(-1.0, std::min(1.0, 3.0 * q / (p * m)));
        const double phi = std::acos(arg) / 3.0;
        const double pi = 3.14159265358979323846;
        for (int k = 0; k < 3; ++k) roots[n++] = m * std::cos(phi - 2.0 * pi * k / 3.0) - shift;
    }
    // A few Newton steps remove the rounding of the closed forms.
    for (unsigned int i = 0; i < n; ++i) {
        for (int it = 0; it < 4; ++it) {
            const double t = roots[i];
            const double f = ((c3 * t + c2) * t + c1) * t + c0;
            const double df = (3.0 * c3 * t + 2.0 * c2) * t + c1;
            if (df == 0.0) break;
            const double next = t - f / df;
            if (!std::isfinite(next)) break;
            roots[i] = next;
        }
    }
    return n;
}

}  // namespace

HermiteSplineSegment::HermiteSplineSegment() = default;

HermiteSplineSegment::HermiteSplineSegment(const Container::Vector<Vec3<float>>& points,
                                           const SharedPtr<Memory::Allocator>& allocator) {
    if (points.empty())
        throw new Exceptions::ArgumentException("HermiteSplineSegment: at least one point is needed to fit a segment",
                                                "points");
    fit(points.data(), static_cast<unsigned int>(points.size()), allocator.get());
}

HermiteSplineSegment::HermiteSplineSegment(const Vec3<float>& a, const Vec3<float>& b, const Vec3<float>& c,
                                           const Vec3<float>& d) {
    setCoefficients(a, b, c, d);
}

void HermiteSplineSegment::setCoefficients(const Vec3<float>& a, const Vec3<float>& b, const Vec3<float>& c,
                                           const Vec3<float>& d) {
    m_startPoint = a;
    m_startTangent = b;
    m_quadratic = c;
    m_cubic = d;
    m_endPoint = a + b + c + d;
    m_endTangent = b + c * 2.0f + d * 3.0f;
}

void HermiteSplineSegment::fit(const Vec3<float>* points, unsigned int count, Memory::Allocator* allocator) {
    // One block: design matrix (count x 4, becomes U), right-hand side (count),
    // singular values (4), V (4 x 4), solution (4).
    const std::size_t n = count;
    Scratch scratch(allocator, n * 4 + n + 4 + 16 + 4);
    double* a = scratch.get();
    double* rhs = a + n * 4;
    double* s = rhs + n;
    double* v = s + 4;
    double* x = v + 16;

    for (std::size_t i = 0; i < n; ++i) {
        const double t = count > 1 ? static_cast<double>(i) / (count - 1) : 0.0;
        a[i * 4 + 0] = 1.0;
        a[i * 4 + 1] = t;
        a[i * 4 + 2] = t * t;
        a[i * 4 + 3] = t * t * t;
    }
    decomposeSVD(a, count, 4, s, v);

    float coefficients[3][4];
    for (unsigned int axis = 0; axis < 3; ++axis) {
        for (std::size_t i = 0; i < n; ++i) rhs[i] = axis == 0 ? points[i].x : axis == 1 ? points[i].y : points[i].z;
        solveSVD(x, a, s, v, count, 4, rhs, SingularThreshold);
        for (unsigned int k = 0; k < 4; ++k) coefficients[axis][k] = static_cast<float>(x[k]);
    }
    auto column = [&](unsigned int k) {
        return Vec3<float>(coefficients[0][k], coefficients[1][k], coefficients[2][k]);
    };
    setCoefficients(column(0), column(1), column(2), column(3));
}

Vec3<float> HermiteSplineSegment::getPoint(float t) const {
    return m_startPoint + (m_startTangent + (m_quadratic + m_cubic * t) * t) * t;
}

Vec3<float> HermiteSplineSegment::getTangent(float t) const {
    return m_startTangent + (m_quadratic * 2.0f + m_cubic * (3.0f * t)) * t;
}

Vec3<float> HermiteSplineSegment::getCurvatureVector(float t) const {
    return (m_quadratic + m_cubic * (3.0f * t)) * 2.0f;
}

float HermiteSplineSegment::getCurvature(float t) const {
    const Vec3<float> d1 = getTangent(t);
    const float speed = length(d1);
    if (speed == 0.0f) return 0.0f;
    return length(cross(d1, getCurvatureVector(t))) / (speed * speed * speed);
}

float HermiteSplineSegment::getTorsion(float t) const {
    const Vec3<float> n = cross(getTangent(t), getCurvatureVector(t));
    const float n2 = lengthSquared(n);
    if (n2 == 0.0f) return 0.0f;
    return dot(n, m_cubic * 6.0f) / n2;
}

float HermiteSplineSegment::getLength(unsigned char steps) const {
    if (steps == 0) return 0.0f;
    const double h = 1.0 / steps;
    double sum = 0.0;
    for (unsigned int k = 0; k < steps; ++k) sum += length(getTangent(static_cast<float>(k * h)));
    return static_cast<float>(sum * h);
}

float HermiteSplineSegment::getOffset(float& tOut, const Vec3<float>& point) const {
    const Vec3<double> ca = toDouble(m_startPoint) - toDouble(point), cb = toDouble(m_startTangent),
                       cc = toDouble(m_quadratic), cd = toDouble(m_cubic);
    auto pos = [&](double t) { return ca + (cb + (cc + cd * t) * t) * t; };  // P(t) - point
    auto dist2 = [&](double t) { return lengthSquared(pos(t)); };

    // Successive parabolic interpolation through three samples of D(t) = |P(t) - p|^2.
    double ts[3] = {0.0, 0.5, 1.0};
    double ds[3] = {dist2(0.0), dist2(0.5), dist2(1.0)};
    bool haveStar = false;
    double tStar = 0.0, dStar = 0.0;
    for (int iteration = 0; iteration < 4; ++iteration) {
        const double t1 = ts[0], t2 = ts[1], t3 = ts[2];
        const double den = (t2 - t3) * ds[0] + (t3 - t1) * ds[1] + (t1 - t2) * ds[2];
        if (den == 0.0) break;
        tStar = 0.5 * ((t2 * t2 - t3 * t3) * ds[0] + (t3 * t3 - t1 * t1) * ds[1] + (t1 * t1 - t2 * t2) * ds[2]) / den;
        if (!std::isfinite(tStar)) break;
        haveStar = true;
        dStar = dist2(tStar);
        // The parabola's value at t* (Lagrange form), to find the sample it lies highest at.
        const double l1 = (tStar - t2) * (tStar - t3) / ((t1 - t2) * (t1 - t3));
        const double l2 = (tStar - t1) * (tStar - t3) / ((t2 - t1) * (t2 - t3));
        const double l3 = (tStar - t1) * (tStar - t2) / ((t3 - t1) * (t3 - t2));
        const double parabolaAtStar = l1 * ds[0] + l2 * ds[1] + l3 * ds[2];
        int highest = 0;
        for (int i = 1; i < 3; ++i)
            if (ds[i] > ds[highest]) highest = i;
        if (!(parabolaAtStar >= ds[highest]) && tStar != ts[0] && tStar != ts[1] && tStar != ts[2]) {
            ts[highest] = tStar;
            ds[highest] = dStar;
        }
    }
    int best = 0;
    for (int i = 1; i < 3; ++i)
        if (ds[i] < ds[best]) best = i;
    double t = ts[best], d = ds[best];
    if (haveStar && dStar < d) {
        t = tStar;
        d = dStar;
    }

    // Newton steps on D'(t) = 0. Guarded: D'' <= 0 would lead towards a maximum, and a
    // step that does not settle within 32 iterations is abandoned, so the search
    // always ends; a polished result worse than its start is not taken.
    const double start = t, startD = d;
    for (int iteration = 0; iteration < 32; ++iteration) {
        const Vec3<double> diff = pos(t);
        const Vec3<double> d1 = cb + (cc * 2.0 + cd * (3.0 * t)) * t;
        const Vec3<double> d2 = (cc + cd * (3.0 * t)) * 2.0;
        const double g = 2.0 * dot(d1, diff);
        const double h = 2.0 * (dot(d2, diff) + dot(d1, d1));
        if (!(h > 0.0)) break;
        const double step = g / h;
        if (!std::isfinite(step)) break;
        t -= step;
        if (std::fabs(step) <= 0.0001) break;
    }
    d = dist2(t);
    if (!(d <= startD)) {
        t = start;
        d = startD;
    }
    tOut = static_cast<float>(t);
    return static_cast<float>(std::sqrt(d));
}

void HermiteSplineSegment::getTurningPoints(Container::List<float>& out) const {
    // P' x P'' = U t^2 + V t + W. The curvature vanishes where this vector does, that
    // is at the zeros of g(t) = |U t^2 + V t + W|^2. Those are minima of g, so they are
    // among the roots of g'(t) / 2 = 2 U.U t^3 + 3 U.V t^2 + (V.V + 2 U.W) t + V.W;
    // a root counts when the vector is negligible there.
    const Vec3<double> b = toDouble(m_startTangent), c = toDouble(m_quadratic), d = toDouble(m_cubic);
    const Vec3<double> U = cross(c, d) * 6.0, V = cross(b, d) * 6.0, W = cross(b, c) * 2.0;
    const double bend = length(U) + length(V) + length(W);
    double speed = 0.0;
    for (double t : {0.0, 0.5, 1.0}) speed = std::max(speed, length(b + (c * 2.0 + d * (3.0 * t)) * t));
    // |P' x P''| / |P'|^2 is the curvature times the speed, about curvature times
    // length: below 1e-6 the piece is straight to float precision.
    if (bend <= 1e-6 * speed * speed) return;

    double roots[3];
    const unsigned int n = solveCubic(2.0 * dot(U, U), 3.0 * dot(U, V), dot(V, V) + 2.0 * dot(U, W), dot(V, W), roots);
    std::sort(roots, roots + n);
    double last = -1.0;
    for (unsigned int i = 0; i < n; ++i) {
        double t = roots[i];
        if (t < -1e-6 || t > 1.0 + 1e-6) continue;
        t = std::min(1.0, std::max(0.0, t));
        if (length(U * (t * t) + V * t + W) > 1e-4 * bend) continue;
        if (last >= 0.0 && t - last <= 1e-6) continue;
        out.push_back(static_cast<float>(t));
        last = t;
    }
}

void HermiteSplineSegment::reparametrize(const SharedPtr<Memory::Allocator>& allocator, unsigned char count) {
    if (count < 2) return;
    const double total = lengthTo(*this, 1.0);
    const double step = total / (count - 1);
    Container::Vector<Vec3<float>> samples{Memory::STLAllocator<Vec3<float>>(allocator)};
    samples.reserve(count);
    samples.push_back(getPoint(0.0f));
    for (unsigned int i = 1; i + 1 < count; ++i)
        samples.push_back(getPoint(static_cast<float>(parameterAtLength(*this, i * step))));
    samples.push_back(getPoint(1.0f));
    fit(samples.data(), count, allocator.get());
}

void HermiteSplineSegment::MakeArcParametrization(Container::Vector<HermiteSplineSegment>& chain,
                                                  const SharedPtr<Memory::Allocator>& allocator, unsigned char count) {
    if (chain.empty()) return;
    const std::size_t segments = chain.size();
    const std::size_t intervals = segments * std::max<unsigned int>(count, 1u);
    const std::size_t points = intervals + 1;

    // Scratch: segment lengths, the samples (3 x points), second derivatives
    // (3 x points) and the two work rows of the tridiagonal solve.
    Scratch scratch(allocator.get(), segments + 8 * points);
    double* lengths = scratch.get();
    double* y = lengths + segments;
    double* m = y + 3 * points;
    double* cp = m + 3 * points;
    double* dp = cp + points;

    double total = 0.0;
    for (std::size_t j = 0; j < segments; ++j) {
        lengths[j] = lengthTo(chain[j], 1.0);
        total += lengths[j];
    }
    const double step = total / intervals;

    auto store = [&](std::size_t i, const Vec3<float>& p) {
        y[i] = p.x;
        y[points + i] = p.y;
        y[2 * points + i] = p.z;
    };
    store(0, chain.front().getPoint(0.0f));
    std::size_t j = 0;
    double before = 0.0;  // arc length of the segments before j
    for (std::size_t i = 1; i < intervals; ++i) {
        const double target = i * step;
        while (j + 1 < segments && target > before + lengths[j]) before += lengths[j++];
        const double u = parameterAtLength(chain[j], target - before);
        store(i, chain[j].getPoint(static_cast<float>(u)));
    }
    store(intervals, chain.back().getPoint(1.0f));

    // Clamped cubic spline with unit knot spacing, one coordinate at a time. The end
    // slopes keep the directions of the chain's end tangents, scaled to the new speed
    // (one interval's arc length per unit of parameter).
    const Vec3<float> startDir = normalized(chain.front().getStartTangent());
    const Vec3<float> endDir = normalized(chain.back().getEndTangent());
    for (unsigned int axis = 0; axis < 3; ++axis) {
        const double* ya = y + axis * points;
        double* ma = m + axis * points;
        const std::size_t nLast = intervals;
        const double sd = axis == 0 ? startDir.x : axis == 1 ? startDir.y : startDir.z;
        const double ed = axis == 0 ? endDir.x : axis == 1 ? endDir.y : endDir.z;
        const bool startKnown = lengthSquared(startDir) > 0.0f, endKnown = lengthSquared(endDir) > 0.0f;
        const double s0 = startKnown ? sd * step : ya[1] - ya[0];
        const double sN = endKnown ? ed * step : ya[nLast] - ya[nLast - 1];

        // Forward sweep of the tridiagonal system (sub- and super-diagonal 1; diagonal
        // 2 at the ends, 4 inside).
        auto diag = [&](std::size_t i) { return (i == 0 || i == nLast) ? 2.0 : 4.0; };
        auto rhs = [&](std::size_t i) {
            if (i == 0) return 6.0 * ((ya[1] - ya[0]) - s0);
            if (i == nLast) return 6.0 * (sN - (ya[nLast] - ya[nLast - 1]));
            return 6.0 * (ya[i + 1] - 2.0 * ya[i] + ya[i - 1]);
        };
        cp[0] = 1.0 / diag(0);
        dp[0] = rhs(0) / diag(0);
        for (std::size_t i = 1; i <= nLast; ++i) {
            const double denom = diag(i) - cp[i - 1];
            cp[i] = 1.0 / denom;
            dp[i] = (rhs(i) - dp[i - 1]) / denom;
        }
        ma[nLast] = dp[nLast];
        for (std::size_t i = nLast; i-- > 0;) ma[i] = dp[i] - cp[i] * ma[i + 1];
    }

    Container::Vector<HermiteSplineSegment> rebuilt(chain.get_allocator());
    rebuilt.reserve(intervals);
    for (std::size_t i = 0; i < intervals; ++i) {
        float coefficient[4][3];
        for (unsigned int axis = 0; axis < 3; ++axis) {
            const double* ya = y + axis * points;
            const double* ma = m + axis * points;
            coefficient[0][axis] = static_cast<float>(ya[i]);
            coefficient[1][axis] = static_cast<float>(ya[i + 1] - ya[i] - (2.0 * ma[i] + ma[i + 1]) / 6.0);
            coefficient[2][axis] = static_cast<float>(ma[i] / 2.0);
            coefficient[3][axis] = static_cast<float>((ma[i + 1] - ma[i]) / 6.0);
        }
        auto vec = [&](int k) { return Vec3<float>(coefficient[k][0], coefficient[k][1], coefficient[k][2]); };
        rebuilt.push_back(HermiteSplineSegment(vec(0), vec(1), vec(2), vec(3)));
    }
    chain.swap(rebuilt);
}

}}}  // namespace NURA::Common::Math
