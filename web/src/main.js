import './bridge.js';
import './state.js';
import { drawMiniFocusLine, drawTrendChart, runSplash } from './charts.js';
runSplash();
drawMiniFocusLine();
drawTrendChart();
