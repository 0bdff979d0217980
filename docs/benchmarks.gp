# Made by bench/report.py; run from the repository root.
cd 'docs'
set terminal svg size 720,420 dynamic noenhanced font 'sans,12' background rgb 'white'
set output 'benchmarks.svg'
set title 'Cost of one call running /bin/sh -c true (2026-12-22)'
set xlabel 'memory the caller has touched (GiB)'
set ylabel 'median wall time per call (µs)'
set logscale y
set xtics (0, 1, 4, 8)
set grid
set key top left
plot 'benchmarks.dat' using 1:2 with linespoints lw 2 pt 7 title 'shell_cmd', 'benchmarks.dat' using 1:3 with linespoints lw 2 pt 7 title 'posix_spawn', 'benchmarks.dat' using 1:4 with linespoints lw 2 pt 7 title 'floor (vfork, same set-up)', 'benchmarks.dat' using 1:5 with linespoints lw 2 pt 7 title 'system', 'benchmarks.dat' using 1:6 with linespoints lw 2 pt 7 title 'fork + exec + waitpid'
